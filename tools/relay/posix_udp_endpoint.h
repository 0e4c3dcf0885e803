#pragma once

// The relay's one UDP socket: datagrams in and out, many per system call.
// What a wake-up sends is collected and leaves together at flush(); what the
// socket cannot take waits in a bounded queue, beyond which datagrams are
// dropped, as the unreliable channel allows.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "relay/posix_datagram_batch.h"
#include "relay/room_registry.h"

namespace zeq::relay {

class UdpEndpoint {
public:
    // Datagrams read per receive_batch() call.
    static constexpr size_t kReceiveBatch = 64;

    UdpEndpoint(int fd, size_t max_queued, size_t max_datagram_bytes, DatagramSendBatch::SendCall send_call = nullptr);
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    int fd() const { return fd_; }

    // Reads up to kReceiveBatch waiting datagrams into batch(); how many in
    // `received`. False on a socket error.
    bool receive_batch(size_t& received);
    const DatagramReceiveBatch& batch() const { return received_; }

    // Room for a datagram of `size` bytes to `to`, to be written before the
    // next call on the endpoint; nullptr when the queue is full and the
    // datagram is dropped. Sends what is collected first when a batch is full.
    uint8_t* prepare(const sockaddr_storage& to, socklen_t to_length, size_t size);
    // The same with the bytes at hand.
    void send_to(const PeerAddress& to, const std::vector<uint8_t>& datagram);
    // Writes queued datagrams until the socket takes no more.
    void flush();
    bool has_queued() const { return !outgoing_.empty(); }
    size_t dropped() const { return dropped_; }
    size_t send_calls() const { return outgoing_.system_calls(); }

private:
    int fd_;
    size_t max_queued_;
    bool blocked_ = false;
    DatagramReceiveBatch received_;
    DatagramSendBatch outgoing_;
    size_t dropped_ = 0;
};

}  // namespace zeq::relay
