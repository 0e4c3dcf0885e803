#pragma once

// Runs the real zeq-relay program for the tests (Linux): starts it on
// ephemeral ports, reads those ports from its listening line, stops or kills
// it, and keeps what it logged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace zeq::relay::testing {

// <build>/bin/zeq-relay, found from this test binary in <build>/tests/.
std::string relay_program_path();

class RelayProcess {
public:
    RelayProcess();
    ~RelayProcess();  // kills a relay that still runs
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    // Starts `zeq-relay --tcp-port 0 --udp-port 0 <extra>` with
    // ZEQ_RELAY_SECRET set to `secret` and waits up to `timeout_ms` for its
    // listening line.
    bool start(const std::string& secret, const std::vector<std::string>& extra, int timeout_ms, std::string& error);
    uint16_t tcp_port() const { return tcp_port_; }
    uint16_t udp_port() const { return udp_port_; }
    // The port of --metrics-listen from the listening line; 0 without it.
    uint16_t metrics_port() const { return metrics_port_; }

    // SIGINT (stop at once, without a drain), then waits for the exit;
    // false when it does not end in time.
    bool stop(int timeout_ms, int& exit_code);
    // Sends `signal_number` (SIGTERM starts a drain) and returns at once.
    void signal(int signal_number);
    // Waits for the exit; false when it does not come in time.
    bool wait_exit(int timeout_ms, int& exit_code);
    // SIGKILL and reaps it.
    void kill_now();
    bool running() const { return pid_ > 0; }

    // Everything the relay wrote on standard error so far.
    std::string log() const;
    // Waits until the log holds `text`.
    bool wait_for_log(const std::string& text, int timeout_ms) const;

private:
    int pid_ = -1;
    int stdout_fd_ = -1;
    std::string log_path_;
    uint16_t tcp_port_ = 0;
    uint16_t udp_port_ = 0;
    uint16_t metrics_port_ = 0;
};

struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs zeq-relay with `args` to its end; `secret` is put in ZEQ_RELAY_SECRET
// unless it is empty (then the variable is removed).
bool run_relay_command(const std::vector<std::string>& args, const std::string& secret, int timeout_ms,
                       CommandResult& result);

// Pumps every player (anything with a pump()) until `done` holds or
// `timeout_ms` passes; false on the deadline.
template <class Player>
bool pump_until(const std::vector<Player*>& players, const std::function<bool()>& done, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (Player* player : players) {
            player->pump();
        }
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

template <class Player>
bool pump_until(std::initializer_list<Player*> players, const std::function<bool()>& done, int timeout_ms = 10000) {
    return pump_until(std::vector<Player*>(players), done, timeout_ms);
}

}  // namespace zeq::relay::testing
