/*
 * Runs a growing pool of threads that serve connections. start queues a serve callable and adds a
 * thread only when the queue is longer than the number of free threads. Each worker takes
 * callables from the front of the queue until a stop is set and the queue is empty, so callables
 * already queued still run before join_all returns. mutex_ guards every member. wake_ signals new
 * work or a stop, and idle_ signals that a thread has become free again.
 */
#include "desktop_sim/connection_threads.h"

#include <utility>

namespace zeq::desktop_sim {

void ConnectionThreads::start(std::function<void()> serve) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(serve));
    // Every waiting connection has a free thread to take it.
    if (waiting_.size() > free_) {
        // free_ rises before the new thread runs, so a start that follows at once already counts
        // it. Example: with 2 free threads and a queue of 3, one thread is added.
        ++free_;
        threads_.emplace_back([this] { work(); });
    }
    // A thread that has not yet reached wait checks the predicate first, so this notify cannot be
    // lost.
    wake_.notify_one();
}

void ConnectionThreads::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) {
            return;  // stopping, and nothing left to serve
        }
        std::function<void()> serve = std::move(waiting_.front());
        waiting_.pop_front();
        --free_;
        // The lock is released while serving, so start, other workers and wait_idle are not held
        // up by a long connection.
        lock.unlock();
        serve();
        // Clearing the callable outside the lock releases its captures, such as the stream, as
        // soon as the connection ends.
        serve = nullptr;  // what the connection held goes now, not at the next one
        lock.lock();
        ++free_;
        // notify_all lets every wait_idle caller recheck its condition.
        idle_.notify_all();
    }
}

void ConnectionThreads::join_all() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // The threads are moved out under the lock and joined without it, because each worker
        // needs the mutex to see stopping_ and exit.
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Resetting these lets start be used again after join_all; threads_ is already empty after the
    // swap.
    free_ = 0;
    stopping_ = false;
}

bool ConnectionThreads::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Idle means an empty queue and every started thread free; with no threads and no queue this
    // is true at once.
    return idle_.wait_for(lock, limit, [this] { return waiting_.empty() && free_ == threads_.size(); });
}

size_t ConnectionThreads::thread_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

}  // namespace zeq::desktop_sim
