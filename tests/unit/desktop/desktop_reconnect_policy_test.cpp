/*
 * Checks the reconnect policy that paces one attach's retries: whether its single launch is due,
 * and whether each next wait is the fast 500 ms or the slow 2000 ms. The helper waits_of drives a
 * policy the way the worker does, recording the launch before asking for a wait. The table test
 * compares the resulting wait sequences. The other tests check three things: asking about a launch
 * does not use it up, spent fast waits bring no second launch, and only a new policy starts the
 * count over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "desktop/reconnect_policy.h"

namespace zeq::desktop {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFast{500};
constexpr milliseconds kSlow{2000};

// One scenario: whether a launch is allowed, whether recording it reports that the desktop
// started, and how many leading waits should be kFast before the rest turn kSlow.
struct WaitCase {
    const char* name;
    bool launch_allowed;
    bool launch_starts_desktop;
    int expected_fast_waits;
};

// The waits of one attach, as the worker asks for them: the launch (when due)
// comes before the first wait.
std::vector<milliseconds> waits_of(const WaitCase& c, int count) {
    ReconnectPolicy policy(c.launch_allowed);
    std::vector<milliseconds> waits;
    for (int i = 0; i < count; ++i) {
        // launch_due is asked on every round, so it must turn false after record_launch for the
        // loop to record only one launch.
        if (policy.launch_due()) {
            policy.record_launch(c.launch_starts_desktop);
        }
        waits.push_back(policy.next_wait());
    }
    return waits;
}

TEST(DesktopReconnectPolicy, WaitsFollowTheLaunch) {
    const WaitCase cases[] = {
        {"a launch that started the desktop", true, true, 10},
        {"a launch that failed", true, false, 0},
        {"no launch allowed", false, true, 0},
    };
    constexpr int kWaits = 15;
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<milliseconds> waits = waits_of(c, kWaits);
        ASSERT_EQ(waits.size(), static_cast<size_t>(kWaits));
        for (int i = 0; i < kWaits; ++i) {
            // For the started case, waits 1 to 10 expect 500 ms and waits 11 to 15 expect 2000 ms;
            // the failed and not-allowed cases expect 2000 ms throughout.
            EXPECT_EQ(waits[static_cast<size_t>(i)].count(), (i < c.expected_fast_waits ? kFast : kSlow).count())
                << "wait " << i + 1;
        }
    }
}

TEST(DesktopReconnectPolicy, LaunchIsDueOnceAndOnlyWhenAllowed) {
    ReconnectPolicy allowed(true);
    EXPECT_TRUE(allowed.launch_due());
    EXPECT_TRUE(allowed.launch_due()) << "asking does not use the launch up";
    allowed.record_launch(false);
    EXPECT_FALSE(allowed.launch_due()) << "a failed launch is not tried again";

    ReconnectPolicy started(true);
    started.record_launch(true);
    EXPECT_FALSE(started.launch_due());
    // Spends exactly kFastWaitsAfterLaunch waits, so the wait asked for after the loop is the
    // first one past the fast budget.
    for (int i = 0; i < ReconnectPolicy::kFastWaitsAfterLaunch; ++i) {
        started.next_wait();
    }
    EXPECT_FALSE(started.launch_due()) << "used-up fast waits bring no second launch";
    EXPECT_EQ(started.next_wait(), kSlow);

    ReconnectPolicy not_allowed(false);
    EXPECT_FALSE(not_allowed.launch_due());
}

// Nothing starts the count over within one attach; a new attach has a new
// policy, with its launch due again.
TEST(DesktopReconnectPolicy, OnlyANewPolicyStartsOver) {
    ReconnectPolicy first(true);
    first.record_launch(true);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(first.next_wait(), kFast);
    }
    ReconnectPolicy next_attach(true);
    ASSERT_TRUE(next_attach.launch_due());
    next_attach.record_launch(true);
    int fast = 0;
    // Counts fast waits until the first slow one; the ASSERT_LE inside bounds the loop, so a
    // policy that never turned slow fails instead of spinning.
    while (next_attach.next_wait() == kFast) {
        ++fast;
        ASSERT_LE(fast, ReconnectPolicy::kFastWaitsAfterLaunch);
    }
    EXPECT_EQ(fast, ReconnectPolicy::kFastWaitsAfterLaunch);
    // first drew only 4 fast waits above, so it still has fast ones left whatever next_attach has
    // used.
    EXPECT_EQ(first.next_wait(), kFast) << "the first policy kept its own count";
}

}  // namespace
}  // namespace zeq::desktop
