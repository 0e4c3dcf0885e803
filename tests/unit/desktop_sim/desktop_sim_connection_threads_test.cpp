// The desktop simulator's connection threads: every connection runs at once,
// and a thread whose connection ended serves a later one.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "desktop_sim/connection_threads.h"

namespace zeq::desktop_sim {
namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

// Counts arrivals; waits for a number of them.
class Arrivals {
public:
    void arrive() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait_for(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(DesktopSimConnectionThreads, ConnectionsOneAfterAnotherShareTheirThreads) {
    ConnectionThreads threads;
    Arrivals ended;
    constexpr int kConnections = 200;
    for (int i = 1; i <= kConnections; ++i) {
        threads.start([&] { ended.arrive(); });
        ASSERT_TRUE(ended.wait_for(i)) << "connection " << i << " never ran";
        // The connection has ended; its thread is back waiting.
        ASSERT_TRUE(threads.wait_idle(kDeadline)) << "connection " << i << " kept its thread";
    }
    EXPECT_EQ(threads.thread_count(), 1u) << "each connection took the thread of the one before";
}

TEST(DesktopSimConnectionThreads, ConnectionsThatOverlapRunAtOnce) {
    ConnectionThreads threads;
    Arrivals arrived;
    Arrivals ended;
    constexpr int kConnections = 3;
    for (int i = 0; i < kConnections; ++i) {
        // Each connection stays until all of them are in: a connection that
        // waited behind another would keep this from ever happening.
        threads.start([&] {
            arrived.arrive();
            arrived.wait_for(kConnections);
            ended.arrive();
        });
    }
    EXPECT_TRUE(arrived.wait_for(kConnections));
    EXPECT_TRUE(ended.wait_for(kConnections));
    EXPECT_EQ(threads.thread_count(), static_cast<size_t>(kConnections));
    // Later connections reuse the three threads, then all of them stop.
    threads.start([&] { ended.arrive(); });
    EXPECT_TRUE(ended.wait_for(kConnections + 1));
    threads.join_all();
}

}  // namespace
}  // namespace zeq::desktop_sim
