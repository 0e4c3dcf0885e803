#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "network/network_transport.h"

namespace zeq::network {

// How long a closed connection's transports may go on sending what the game
// queued before closing (a last message, a final score).
inline constexpr int64_t kCloseLingerNs = 500000000;

// Closes transports without dropping what is queued on them, and without
// making the closing thread wait: each transport handed over lingers
// (NetworkTransport::linger) on a thread of the closer's own until it is
// done or its time is up, then it is closed and destroyed. The thread runs
// only while something lingers.
class TransportCloser {
public:
    TransportCloser() = default;
    // Waits for what still lingers (finish()).
    ~TransportCloser();
    TransportCloser(const TransportCloser&) = delete;
    TransportCloser& operator=(const TransportCloser&) = delete;

    // Takes the transports over; from now on only the closer touches them.
    // A transport that is not connected, or that has nothing left to send
    // after one step on the calling thread, is closed at once; so is every
    // one when no thread can be started. `then` (may be empty) runs once all
    // of them are closed: on the calling thread when that is at once, else
    // on the closer's.
    void close_later(std::vector<std::unique_ptr<NetworkTransport>> transports, std::function<void()> then,
                     int64_t linger_ns = kCloseLingerNs);
    void close_later(std::unique_ptr<NetworkTransport> transport, int64_t linger_ns = kCloseLingerNs);
    // Waits until every transport handed over has been closed, each by its
    // own deadline at the latest.
    void finish();
    // Transports still lingering.
    size_t lingering() const;

private:
    struct Lingering {
        std::vector<std::unique_ptr<NetworkTransport>> transports;
        std::function<void()> then;
        int64_t deadline = 0;  // monotonic ns
    };
    void run();
    // One step for each transport of `group`; true once all are closed.
    static bool step(Lingering& group, int64_t now);
    static size_t count(const std::vector<Lingering>& groups);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Lingering> waiting_;  // handed over, not yet taken by the thread
    size_t active_ = 0;               // taken by the thread and still lingering
    bool running_ = false;
    std::thread thread_;
};

// The process's closer. The library's unload (or the process's end) waits
// for it, so no closer thread outlives the code it runs.
TransportCloser& shared_transport_closer();

}  // namespace zeq::network
