/*
 * Wraps the one UDP socket: received_ fills a receive batch, outgoing_ collects datagrams to send,
 * and blocked_ records whether the last flush hit a full socket. While not blocked, a full batch
 * is flushed before more is appended; once blocked, datagrams past max_queued_ are dropped and
 * counted until a flush no longer reports would_block.
 */
#include "relay/posix_udp_endpoint.h"

#include <unistd.h>

#include <cstring>

#include "relay/posix_sockets.h"

namespace zeq::relay {

UdpEndpoint::UdpEndpoint(int fd, size_t max_queued, size_t max_datagram_bytes, DatagramSendBatch::SendCall send_call)
    : fd_(fd),
      max_queued_(max_queued == 0 ? 1 : max_queued),
      received_(kReceiveBatch, max_datagram_bytes),
      outgoing_(send_call) {}

UdpEndpoint::~UdpEndpoint() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool UdpEndpoint::receive_batch(size_t& received) { return received_.receive(fd_, received); }

uint8_t* UdpEndpoint::prepare(const sockaddr_storage& to, socklen_t to_length, size_t size) {
    if (!blocked_ && outgoing_.queued() >= DatagramSendBatch::kMessagesPerCall) {
        flush();
    }
    if (blocked_ && outgoing_.queued() >= max_queued_) {
        ++dropped_;
        return nullptr;
    }
    return outgoing_.append(to, to_length, size);
}

void UdpEndpoint::send_to(const PeerAddress& to, const std::vector<uint8_t>& datagram) {
    sockaddr_storage address{};
    const socklen_t length = from_peer_address(to, address);
    uint8_t* bytes = prepare(address, length, datagram.size());
    if (bytes != nullptr && !datagram.empty()) {
        std::memcpy(bytes, datagram.data(), datagram.size());
    }
}

void UdpEndpoint::flush() { blocked_ = outgoing_.flush(fd_) == DatagramSendBatch::FlushStatus::would_block; }

}  // namespace zeq::relay
