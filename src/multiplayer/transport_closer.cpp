/*
 * Hands transports to a background thread. There each one lingers until it has nothing left to
 * send or its deadline passes, and is then closed and destroyed. close_later closes whatever can
 * go at once, stamps a deadline and queues the rest as one group in waiting_. run moves queued
 * groups into its own list, steps them every few milliseconds, and calls a group's callback once
 * the group is empty. mutex_ guards waiting_, active_, running_ and thread_; finish() waits for
 * running_ to fall before joining.
 */
#include "multiplayer/transport_closer.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "platform/monotonic_clock.h"

namespace zeq::network {
namespace {

// Between two steps of every lingering transport. The transports offer no
// wait of their own; this bounds the closer's cost while it has work.
constexpr auto kStepPause = std::chrono::milliseconds(2);

void close_now(std::unique_ptr<NetworkTransport>& transport) {
    if (transport) {
        transport->close();
        transport.reset();
    }
}

}  // namespace

TransportCloser::~TransportCloser() { finish(); }

void TransportCloser::close_later(std::unique_ptr<NetworkTransport> transport, int64_t linger_ns) {
    std::vector<std::unique_ptr<NetworkTransport>> transports;
    transports.push_back(std::move(transport));
    close_later(std::move(transports), {}, linger_ns);
}

void TransportCloser::close_later(std::vector<std::unique_ptr<NetworkTransport>> transports, std::function<void()> then,
                                  int64_t linger_ns) {
    Lingering group{std::move(transports), std::move(then), 0};
    for (auto transport = group.transports.begin(); transport != group.transports.end();) {
        // This linger() call is the one step taken on the calling thread; a transport that is done
        // after it never reaches the closer's thread.
        if (!*transport || (*transport)->state() != TransportState::connected ||
            (*transport)->linger() == LingerStatus::done) {
            close_now(*transport);
            transport = group.transports.erase(transport);
        } else {
            ++transport;
        }
    }
    if (group.transports.empty()) {
        if (group.then) {
            group.then();
        }
        return;
    }
    // The deadline is taken before locking, so time spent waiting for the mutex or joining an old
    // thread counts against it.
    group.deadline = platform::monotonic_clock_ns() + linger_ns;
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(group));
    if (running_) {
        changed_.notify_all();
        return;
    }
    // The last thread has ended (or is about to): collect it first.
    if (thread_.joinable()) {
        std::thread ended = std::move(thread_);
        // The join runs without the lock, so other callers and lingering() are not held up
        // meanwhile.
        lock.unlock();
        ended.join();
        lock.lock();
        if (running_) {
            return;  // another caller started one meanwhile; it takes ours too
        }
    }
    running_ = true;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        running_ = false;
        std::vector<Lingering> left;
        left.swap(waiting_);
        lock.unlock();
        for (Lingering& entry : left) {
            for (std::unique_ptr<NetworkTransport>& transport : entry.transports) {
                close_now(transport);
            }
            if (entry.then) {
                entry.then();
            }
        }
    }
}

bool TransportCloser::step(Lingering& group, int64_t now) {
    for (auto transport = group.transports.begin(); transport != group.transports.end();) {
        if (now >= group.deadline || (*transport)->linger() == LingerStatus::done) {
            close_now(*transport);
            transport = group.transports.erase(transport);
        } else {
            ++transport;
        }
    }
    if (!group.transports.empty()) {
        return false;
    }
    if (group.then) {
        group.then();
        group.then = nullptr;
    }
    return true;
}

size_t TransportCloser::count(const std::vector<Lingering>& groups) {
    size_t transports = 0;
    for (const Lingering& group : groups) {
        transports += group.transports.size();
    }
    return transports;
}

void TransportCloser::run() {
    std::vector<Lingering> mine;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        for (Lingering& group : waiting_) {
            mine.push_back(std::move(group));
        }
        waiting_.clear();
        // active_ is set under the same lock that empties waiting_, so lingering() never counts a
        // group twice or misses one.
        active_ = count(mine);
        if (mine.empty()) {
            running_ = false;
            changed_.notify_all();
            return;
        }
        // Stepping and callbacks run unlocked, so a callback may call close_later without
        // deadlocking; the new group arrives in waiting_ for the next loop.
        lock.unlock();
        const int64_t now = platform::monotonic_clock_ns();
        for (auto group = mine.begin(); group != mine.end();) {
            group = step(*group, now) ? mine.erase(group) : group + 1;
        }
        lock.lock();
        active_ = count(mine);
        // The pause is skipped when new groups arrived meanwhile; a timed wait also ends early
        // when close_later notifies.
        if (!mine.empty() && waiting_.empty()) {
            changed_.wait_for(lock, kStepPause);
        }
    }
}

void TransportCloser::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !running_; });
    std::thread ended = std::move(thread_);
    lock.unlock();
    if (ended.joinable()) {
        ended.join();
    }
}

size_t TransportCloser::lingering() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count(waiting_) + active_;
}

TransportCloser& shared_transport_closer() {
    // A function-local static: it is built on first use, and its destructor's finish() runs at
    // static destruction.
    static TransportCloser closer;
    return closer;
}

}  // namespace zeq::network
