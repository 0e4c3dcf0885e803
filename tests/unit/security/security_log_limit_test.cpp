// The relay's budget of log lines per reason, on a clock of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "relay/log_rate_limit.h"

namespace zeq::relay {
namespace {

using std::chrono::milliseconds;
using Suppressed = LogRateLimiter::Suppressed;

class LogRateLimiterTest : public ::testing::Test {
protected:
    // Offers `count` lines of `reason` at `at`; how many were admitted.
    size_t offer(const std::string& reason, size_t count, milliseconds at) {
        size_t admitted = 0;
        for (size_t i = 0; i < count; ++i) {
            admitted += limiter_.admit(reason, start_ + at, ended_) ? 1 : 0;
        }
        return admitted;
    }

    const LogRateLimiter::Clock::time_point start_ = LogRateLimiter::Clock::now();
    LogRateLimiter limiter_{3, std::chrono::seconds(1), 4};
    std::vector<Suppressed> ended_;
};

using Counts = std::vector<std::pair<std::string, uint64_t>>;

Counts counts(const std::vector<Suppressed>& ended) {
    Counts out;
    for (const Suppressed& entry : ended) {
        out.emplace_back(entry.reason, entry.lines);
    }
    return out;
}

TEST_F(LogRateLimiterTest, EachReasonHasItsOwnBudgetPerWindow) {
    EXPECT_EQ(offer("bad token", 5, milliseconds(0)), 3u);
    EXPECT_EQ(offer("bad token", 1, milliseconds(999)), 0u);
    EXPECT_EQ(offer("malformed", 4, milliseconds(500)), 3u);
    EXPECT_TRUE(ended_.empty());

    // The next window opens with a fresh budget, and the count left out of
    // the last one comes first, once.
    EXPECT_EQ(offer("bad token", 4, milliseconds(1000)), 3u);
    EXPECT_EQ(counts(ended_), (Counts{{"bad token", 3}}));
    ended_.clear();
    EXPECT_EQ(offer("bad token", 1, milliseconds(5000)), 1u);
    EXPECT_EQ(counts(ended_), (Counts{{"bad token", 1}}));
}

TEST_F(LogRateLimiterTest, EndedWindowsAreReportedWithoutWaitingForTheSameReason) {
    offer("bad token", 10, milliseconds(0));
    offer("malformed", 3, milliseconds(200));  // within budget: nothing to report
    offer("no session", 4, milliseconds(700));
    EXPECT_TRUE(limiter_.take_ended(start_ + milliseconds(999)).empty());
    EXPECT_EQ(counts(limiter_.take_ended(start_ + milliseconds(1000))), (Counts{{"bad token", 7}}));
    EXPECT_TRUE(limiter_.take_ended(start_ + milliseconds(1100)).empty());  // each count once
    EXPECT_EQ(counts(limiter_.take_ended(start_ + milliseconds(1700))), (Counts{{"no session", 1}}));
    // The reported window is over: a later line is written again.
    EXPECT_EQ(offer("bad token", 1, milliseconds(1200)), 1u);
    EXPECT_TRUE(ended_.empty());
}

TEST_F(LogRateLimiterTest, AFloodWritesAtMostTheBudgetPerSecondAndCountsTheRest) {
    // 20,000 lines a second for ten seconds, in 1 ms steps.
    size_t written = 0;
    uint64_t reported = 0;
    for (int ms = 0; ms < 10000; ++ms) {
        for (const Suppressed& entry : limiter_.take_ended(start_ + milliseconds(ms))) {
            reported += entry.lines;
        }
        written += offer("bad token", 20, milliseconds(ms));
    }
    for (const Suppressed& entry : limiter_.take_ended(start_ + milliseconds(20000))) {
        reported += entry.lines;
    }
    EXPECT_EQ(written, 10u * 3u);
    EXPECT_EQ(written + reported, 200000u);
    EXPECT_TRUE(ended_.empty());  // take_ended reported every window first
}

TEST_F(LogRateLimiterTest, ReasonsBeyondTheCapShareOneBudget) {
    for (const char* reason : {"a", "b", "c", "d"}) {
        EXPECT_EQ(offer(reason, 1, milliseconds(0)), 1u) << reason;
    }
    // Any number of new reasons cannot grow the bookkeeping or the output.
    EXPECT_EQ(offer("e", 2, milliseconds(0)) + offer("f", 2, milliseconds(0)), 3u);
    EXPECT_EQ(counts(limiter_.take_ended(start_ + milliseconds(1000))), (Counts{{LogRateLimiter::kOtherReasons, 1}}));
}

}  // namespace
}  // namespace zeq::relay
