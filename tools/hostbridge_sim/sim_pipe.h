#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zeq::hostbridge_sim {

// The server end of one connected hosted pipe (a pipe instance on Windows, an
// accepted Unix socket on POSIX). One thread uses it at a time.
class PipeStream {
public:
    enum class Status { ok, timeout, closed };

    explicit PipeStream(intptr_t handle);
    ~PipeStream();
    PipeStream(const PipeStream&) = delete;
    PipeStream& operator=(const PipeStream&) = delete;

    // Waits up to `timeout_ms` until at least one byte can be read (or the client is gone).
    Status wait_readable(int timeout_ms);
    // Reads exactly `size` bytes; each wait for more is bounded by `timeout_ms`.
    Status read_exact(uint8_t* data, size_t size, int timeout_ms);
    bool write_all(const uint8_t* data, size_t size);
    void close();

private:
    intptr_t handle_;
};

// Serves one pipe name to any number of clients over time.
class PipeListener {
public:
    PipeListener();
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Refuses a name that another process serves, and on POSIX a folder or
    // leftover entry that is not this user's (see posix_socket_guard).
    bool listen(const std::string& endpoint, std::string& error);
    // The next client within `timeout_ms`, or null.
    std::unique_ptr<PipeStream> accept(int timeout_ms);
    void close();

private:
    std::string name_;
    intptr_t handle_;
    intptr_t event_;
    bool pending_ = false;
    uint8_t overlapped_[64] = {};  // Windows: the pending accept's OVERLAPPED
};

}  // namespace zeq::hostbridge_sim
