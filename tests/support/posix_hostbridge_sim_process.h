#pragma once

// Runs the real zeq-hostbridge-sim program for the tests (Linux): starts it
// with both secrets in its environment, writes control lines to its standard
// input, and keeps what it logged.

#include <string>
#include <vector>

namespace zeq::hostbridge::testing {

// <build>/bin/zeq-hostbridge-sim, found from this test binary in <build>/tests/.
std::string hostbridge_sim_program_path();

class HostbridgeSimProcess {
public:
    HostbridgeSimProcess();
    ~HostbridgeSimProcess();  // kills a simulator that still runs
    HostbridgeSimProcess(const HostbridgeSimProcess&) = delete;
    HostbridgeSimProcess& operator=(const HostbridgeSimProcess&) = delete;

    // Starts the simulator with `args` and waits up to `timeout_ms` for its
    // "serving" line, after which every pipe it serves exists.
    bool start(const std::vector<std::string>& args, const std::string& bootstrap_secret,
               const std::string& relay_secret, int timeout_ms, std::string& error);
    // One control line (the newline is added).
    bool control(const std::string& line);
    // Sends `signal_number` and waits for the exit.
    bool signal_and_wait(int signal_number, int timeout_ms, int& exit_code);
    bool wait_exit(int timeout_ms, int& exit_code);
    bool running() const { return pid_ > 0; }

    std::string log() const;
    bool wait_for_log(const std::string& text, int timeout_ms) const;

private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    std::string log_path_;
};

}  // namespace zeq::hostbridge::testing
