#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

    // Takes `transport` over; from now on only the closer touches it. A
    // transport that is not connected, or that has nothing left to send after
    // one step on the calling thread, is closed at once; so is every one when
    // no thread can be started.
    void close_later(std::unique_ptr<NetworkTransport> transport, int64_t linger_ns = kCloseLingerNs);
    // Waits until every transport handed over has been closed, each by its
    // own deadline at the latest.
    void finish();
    size_t lingering() const;

private:
    struct Lingering {
        std::unique_ptr<NetworkTransport> transport;
        int64_t deadline = 0;  // monotonic ns
    };
    void run();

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
