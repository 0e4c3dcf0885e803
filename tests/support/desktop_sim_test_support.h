#pragma once

// Runs the real zeq-desktop-sim program and talks raw frames to it over the
// real pipe (a Unix socket on POSIX). One implementation per platform.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zeq::desktop_sim::testing {

// <build>/bin/zeq-desktop-sim[.exe], found from this test binary in <build>/tests/.
std::string sim_program_path();

// A private place for one test: a fresh folder (POSIX: mode 0700, where the
// socket lives) and an endpoint nobody else serves. Removed on destruction.
class PrivateArea {
public:
    PrivateArea();
    ~PrivateArea();
    PrivateArea(const PrivateArea&) = delete;
    PrivateArea& operator=(const PrivateArea&) = delete;

    bool ok() const { return !folder_.empty(); }
    const std::string& folder() const { return folder_; }
    const std::string& endpoint() const { return endpoint_; }
    std::string file(const std::string& name) const;

private:
    std::string folder_;
    std::string endpoint_;
};

struct Launch {
    std::string program;
    std::vector<std::string> args;
    std::string working_folder;                            // empty: inherit
    std::vector<std::pair<std::string, std::string>> env;  // set (or override) in the child
    std::string log_path;                                  // the child's stdout and stderr
};

class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();  // kills a child that is still running
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool start(const Launch& launch, std::string& error);
    // Waits up to `timeout_ms` for the child to exit by itself.
    bool wait_exit(int timeout_ms, int& exit_code);
    // POSIX: SIGTERM, then waits. Windows: terminates the process.
    bool stop(int timeout_ms, int& exit_code);
    bool running() const;

private:
    struct Impl;
    Impl* impl_ = nullptr;
};

class RawClient {
public:
    enum class Read { frame, closed, timeout, failed };

    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Keeps trying until the endpoint accepts or `timeout_ms` passed.
    bool connect(const std::string& endpoint, int timeout_ms);
    bool write(const std::vector<uint8_t>& bytes);
    // One whole frame (the payload into `payload`), or how the wait ended.
    Read read_frame(std::vector<uint8_t>& payload, int timeout_ms);
    void close();

private:
    // Reads exactly `size` bytes before the deadline.
    Read read_exact(uint8_t* out, size_t size, int64_t deadline_ms);
    intptr_t handle_ = -1;
};

// Milliseconds on a monotonic clock.
int64_t now_ms();

}  // namespace zeq::desktop_sim::testing
