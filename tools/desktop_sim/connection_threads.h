#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zeq::desktop_sim {

// Runs every connection at once, each on a thread of its own. A thread whose
// connection ended waits for the next one instead of ending: a game that
// attaches and detaches many times a second would otherwise start and end a
// thread per attach. There are as many threads as connections ever ran at
// the same time.
class ConnectionThreads {
public:
    ConnectionThreads() = default;
    ~ConnectionThreads() { join_all(); }
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // `serve` starts at once, on a waiting thread or on a new one.
    void start(std::function<void()> serve);
    // Waits for every connection to end and every thread to finish; the
    // caller has asked the connections to stop first.
    void join_all();
    // Threads started so far (busy or waiting).
    size_t thread_count();
    // Waits until every thread waits for a connection and none is queued;
    // false when that did not happen within `limit`.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> waiting_;  // connections no thread has taken yet
    size_t free_ = 0;                            // threads not serving a connection
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zeq::desktop_sim
