#include "relay/posix_udp_endpoint.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "relay/posix_sockets.h"

namespace zeq::relay {

UdpEndpoint::UdpEndpoint(int fd, size_t max_queued) : fd_(fd), max_queued_(max_queued) {}

UdpEndpoint::~UdpEndpoint() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

UdpEndpoint::ReceiveStatus UdpEndpoint::receive(std::vector<uint8_t>& buffer, size_t& size,
                                                PeerAddress& from) {
    size = 0;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ssize_t got = 0;
    do {
        // MSG_TRUNC makes the result the datagram's real length, so one too
        // large for the buffer cannot pass for a shorter one.
        got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&address), &length);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveStatus::none : ReceiveStatus::failed;
    }
    if (static_cast<size_t>(got) > buffer.size()) {
        return ReceiveStatus::oversized;
    }
    size = static_cast<size_t>(got);
    from = to_peer_address(address, length);
    return ReceiveStatus::datagram;
}

UdpEndpoint::SendStatus UdpEndpoint::send_one(const PeerAddress& to, const std::vector<uint8_t>& bytes) {
    sockaddr_storage address{};
    const socklen_t length = from_peer_address(to, address);
    for (;;) {
        const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&address), length);
        if (sent >= 0) {
            return SendStatus::sent;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return SendStatus::would_block;
        }
        // Any other error concerns this datagram only (an unreachable
        // peer, say): it is lost, as datagrams may be.
        return SendStatus::sent;
    }
}

void UdpEndpoint::send_to(const PeerAddress& to, std::vector<uint8_t> datagram) {
    if (queue_.empty() && send_one(to, datagram) == SendStatus::sent) {
        return;
    }
    if (queue_.size() >= max_queued_) {
        ++dropped_;
        return;
    }
    queue_.push_back({to, std::move(datagram)});
}

void UdpEndpoint::flush() {
    while (!queue_.empty()) {
        if (send_one(queue_.front().to, queue_.front().bytes) == SendStatus::would_block) {
            return;
        }
        queue_.pop_front();
    }
}

}  // namespace zeq::relay
