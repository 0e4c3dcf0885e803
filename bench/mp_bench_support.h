#pragma once

// What the multiplayer data-path benchmarks share: child processes (the
// relay, the raw forwarder) with their pids and CPU time, relay tokens and
// descriptors, medians and the rows of the results table.

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zeq::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the calling thread, ns: unlike the wall clock, it leaves out
// the time other processes held the core.
inline double thread_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// A program started with its standard output on a pipe; stopped (SIGTERM,
// then SIGKILL) when the object goes.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with `args`; `env` entries ("NAME=value") are added to
    // ours. Its standard error goes to /dev/null unless ZEQ_BENCH_CHILD_LOG=1.
    bool start(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               std::string& error);
    // Reads standard output until a line holding `marker` has come; that line.
    bool read_line_with(const std::string& marker, int timeout_ms, std::string& line, std::string& error);
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string pending_;
};

// User plus system CPU seconds the process has used so far; negative when
// /proc cannot tell.
double process_cpu_seconds(pid_t pid);

// The number after `key=` in `line` ("tcp=127.0.0.1:4000" gives 4000 for
// "tcp"); 0 when absent.
uint16_t port_after(const std::string& line, const std::string& key);

// Programs next to this one: <dir of the benchmark>/name, and the relay in
// <build>/bin.
std::string sibling_program(const std::string& name);
std::string relay_program();

inline const std::string kRelaySecret = "bench-relay-secret-0123456789abcdef";

// A running zeq-relay on ephemeral loopback ports.
struct Relay {
    ChildProcess process;
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    bool start(std::string& error);
};

// A token for `player_id` of `room_id`, whose roster is player-1..player-N
// in slots 1..N.
bool room_token(const std::string& room_id, int player_number, int room_players, std::string& token,
                std::string& error);
std::string player_name(int player_number);
// A test-context descriptor that sends the player to the relay with `token`.
std::string relay_descriptor(const Relay& relay, const std::string& token);

double median(std::vector<double> values);

// One row of the results table. `ratio` is ours / reference unless the row
// says otherwise; empty cells print as "-".
struct Row {
    std::string figure;
    std::string ours;
    std::string reference;
    std::string ratio;
};
std::string format_number(double value, int decimals);
std::string format_ratio(double ours, double reference);

}  // namespace zeq::bench

namespace zeq::bench {

// A running zeq-raw-forwarder, or with `batching`, zeq-raw-batch-forwarder
// (datagrams only: no TCP port).
struct Forwarder {
    ChildProcess process;
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    bool batching = false;
    bool start(std::string& error);
};

}  // namespace zeq::bench
