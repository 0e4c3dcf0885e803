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
    if (!transport) {
        return;
    }
    if (transport->state() != TransportState::connected || transport->linger() == LingerStatus::done) {
        close_now(transport);
        return;
    }
    const int64_t deadline = platform::monotonic_clock_ns() + linger_ns;
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.push_back(Lingering{std::move(transport), deadline});
    if (running_) {
        changed_.notify_all();
        return;
    }
    // The last thread has ended (or is about to): collect it first.
    if (thread_.joinable()) {
        std::thread ended = std::move(thread_);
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
            close_now(entry.transport);
        }
    }
}

void TransportCloser::run() {
    std::vector<Lingering> mine;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        for (Lingering& entry : waiting_) {
            mine.push_back(std::move(entry));
        }
        waiting_.clear();
        active_ = mine.size();
        if (mine.empty()) {
            running_ = false;
            changed_.notify_all();
            return;
        }
        lock.unlock();
        const int64_t now = platform::monotonic_clock_ns();
        for (auto entry = mine.begin(); entry != mine.end();) {
            if (now >= entry->deadline || entry->transport->linger() == LingerStatus::done) {
                close_now(entry->transport);
                entry = mine.erase(entry);
            } else {
                ++entry;
            }
        }
        lock.lock();
        active_ = mine.size();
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
    return waiting_.size() + active_;
}

TransportCloser& shared_transport_closer() {
    static TransportCloser closer;
    return closer;
}

}  // namespace zeq::network
