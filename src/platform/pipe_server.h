#pragma once

// The server end of a pipe: a named pipe on Windows, on POSIX the Unix stream
// socket standing in for it (at the path pipe_names.h gives). The simulators
// and the tests serve their pipes with this; the extension itself only opens
// pipes as a client and does not link it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/cancel_signal.h"

namespace zeq::platform {

// One connected client. Every wait also ends when the stop signal given at
// accept time is raised. One thread uses a stream at a time.
class PipeStream {
public:
    enum class Status {
        ok,       // bytes are there (wait_readable, read_some) or all moved (read_exact)
        timeout,  // nothing arrived within the wait
        closed,   // the client is gone or the pipe failed
        stopped,  // the stop signal was raised
    };

    struct State;
    // Used by PipeListener::accept; `stop` may be null and must outlive the stream.
    PipeStream(std::unique_ptr<State> state, const CancelSignal* stop);
    ~PipeStream();
    PipeStream(const PipeStream&) = delete;
    PipeStream& operator=(const PipeStream&) = delete;

    // Waits up to `timeout_ms` (negative: no limit) until at least one byte
    // can be read. On POSIX a client that hung up also counts as readable;
    // the next read reports `closed`.
    Status wait_readable(int timeout_ms);
    // Waits like wait_readable, then reads what is there, at most `capacity`
    // bytes (`got` is at least one with `ok`).
    Status read_some(uint8_t* data, size_t capacity, size_t& got, int timeout_ms);
    // Reads exactly `size` bytes; each wait for more is bounded by `timeout_ms`.
    Status read_exact(uint8_t* data, size_t size, int timeout_ms);
    // Writes every byte, waiting as long as the client takes to read them;
    // false when the client is gone or the stop signal is raised.
    bool write_all(const uint8_t* data, size_t size);
    // Closes this end. What was written before still reaches the client.
    void close();

private:
    std::unique_ptr<State> state_;
    const CancelSignal* stop_;
};

enum class AcceptResult {
    accepted,   // `client` holds the new connection
    timed_out,  // nobody came within the wait
    stopped,    // the stop signal was raised
    retry,      // a client came and went before it was taken; accept again
    failed,     // the listener cannot accept any more; see `error`
};

// Serves one pipe name to any number of clients over time.
class PipeListener {
public:
    PipeListener();
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Starts serving `endpoint` (mapped as pipe_names.h describes). Refuses a
    // name that another process serves already and, on POSIX, a folder or a
    // leftover entry that is not this user's (prepare_socket_path); the
    // socket itself is for this user only (mode 0600).
    bool listen(const std::string& endpoint, std::string& error);
    // The full pipe name (Windows) or socket path (POSIX) being served.
    const std::string& name() const { return name_; }
    // True when listen() removed a stale socket of this user (POSIX).
    bool removed_stale() const { return removed_stale_; }

    // Waits up to `timeout_ms` (negative: no limit) for the next client, or
    // until `stop` (may be null) is raised. The stream watches `stop` too.
    AcceptResult accept(int timeout_ms, const CancelSignal* stop, std::unique_ptr<PipeStream>& client,
                        std::string& error);
    // The next client within `timeout_ms`, or null (for whatever reason).
    std::unique_ptr<PipeStream> accept(int timeout_ms);

    // Stops serving. True when it removed the socket file (POSIX: only while
    // that file is still the one listen() made).
    bool close();

    struct State;

private:
    std::unique_ptr<State> state_;
    std::string name_;
    bool removed_stale_ = false;
};

}  // namespace zeq::platform
