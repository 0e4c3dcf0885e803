#pragma once

// Times every call a game's thread makes into the library while a fault is
// under way. Engines call poll once per frame: a call that blocks on a
// misbehaving peer stalls the whole game, so each call is measured, not the
// average.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zeq::fault_testing {

using Clock = std::chrono::steady_clock;

// What a single call may take before it counts as a blocking wait. Far above
// what a non-blocking call needs (tens of microseconds), far below any of the
// library's own waits (10 ms reads, 5 s I/O limits), and loose enough for a
// busy two-core machine that deschedules the thread now and then.
inline constexpr std::chrono::milliseconds kPollBound{100};
// Bound for every wait on another thread or process.
inline constexpr std::chrono::milliseconds kGenerousWait{10000};
// A game's frame pacing between two polls.
inline constexpr std::chrono::milliseconds kFrame{1};

class PollMeter {
public:
    explicit PollMeter(std::string name) : name_(std::move(name)) {}

    // Runs `call` and keeps its wall time if it was the slowest so far.
    void measure(const std::function<void()>& call);

    Clock::duration slowest() const { return slowest_; }
    int64_t calls() const { return calls_; }
    const std::string& name() const { return name_; }

    // Prints "[poll-max] <name> <microseconds> us" and fails the current
    // test when a call reached kPollBound or nothing was measured.
    void report_and_check() const;

private:
    std::string name_;
    Clock::duration slowest_{0};
    int64_t calls_ = 0;
};

// Calls `poll` once per frame until `done` holds or `timeout` has passed;
// true when `done` held.
bool poll_until(const std::function<void()>& poll, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = kGenerousWait);

}  // namespace zeq::fault_testing
