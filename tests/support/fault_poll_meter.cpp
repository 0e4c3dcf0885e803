/*
 * Times single calls for PollMeter and paces poll loops for poll_until, both on the steady clock.
 */
#include "fault_poll_meter.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

namespace zeq::fault_testing {

void PollMeter::measure(const std::function<void()>& call) {
    const Clock::time_point start = Clock::now();
    call();
    const Clock::duration took = Clock::now() - start;
    ++calls_;
    if (took > slowest_) {
        slowest_ = took;
    }
}

void PollMeter::report_and_check() const {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(slowest_).count();
    std::cout << "[poll-max] " << name_ << " " << micros << " us (" << calls_ << " calls)" << std::endl;
    EXPECT_GT(calls_, 0) << name_ << ": no call was measured";
    // The check is strict, so a call of exactly kPollBound fails the test too.
    EXPECT_LT(slowest_, kPollBound) << name_ << ": a single call took " << micros << " us";
}

bool poll_until(const std::function<void()>& poll, const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    // poll and done each run at least once even with a zero timeout. The deadline is checked only
    // after done, so a success that arrives late still returns true.
    for (;;) {
        poll();
        if (done()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kFrame);
    }
}

}  // namespace zeq::fault_testing
