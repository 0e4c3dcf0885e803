#pragma once

// The relay's one UDP socket: datagrams in, datagrams out. What the socket
// cannot take at once waits in a bounded queue; beyond it datagrams are
// dropped, as the unreliable channel allows.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "relay/room_registry.h"

namespace zeq::relay {

class UdpEndpoint {
public:
    enum class ReceiveStatus { datagram, oversized, none, failed };

    UdpEndpoint(int fd, size_t max_queued);
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    int fd() const { return fd_; }

    // One datagram into `buffer` (its size is the most accepted), its length
    // in `size` and its sender in `from`. A datagram that does not fit is
    // discarded and reported as oversized.
    ReceiveStatus receive(std::vector<uint8_t>& buffer, size_t& size, PeerAddress& from);

    // Sends now if nothing waits before it, else queues it, or drops it when
    // the queue is full.
    void send_to(const PeerAddress& to, std::vector<uint8_t> datagram);
    // Writes queued datagrams until the socket takes no more.
    void flush();
    bool has_queued() const { return !queue_.empty(); }
    size_t dropped() const { return dropped_; }

private:
    struct Outgoing {
        PeerAddress to;
        std::vector<uint8_t> bytes;
    };
    enum class SendStatus { sent, would_block };
    SendStatus send_one(const PeerAddress& to, const std::vector<uint8_t>& bytes);

    int fd_;
    size_t max_queued_;
    std::deque<Outgoing> queue_;
    size_t dropped_ = 0;
};

}  // namespace zeq::relay
