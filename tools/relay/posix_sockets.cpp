/*
 * Opens the relay's non-blocking, close-on-exec sockets on one numeric address, and turns socket
 * addresses into log text and into the registry's byte form and back. Both public openers go
 * through open_bound, which resolves the address, creates the socket, binds it (and listens, for
 * TCP) and reads back the bound address, so a port of 0 comes back resolved in out.local. On any
 * failure the descriptor is closed, out keeps fd -1 and error holds a line for the operator. The
 * peer-address pair copies raw sockaddr bytes each way, capped at sizeof(sockaddr_storage).
 */
#include "relay/posix_sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zeq::relay {
namespace {

constexpr int kListenBacklog = 256;
constexpr int kUdpSocketBufferBytes = 4 << 20;

bool open_bound(const std::string& address, uint16_t port, int type, BoundSocket& out, std::string& error) {
    // Reset first so that a failed call never leaves a stale descriptor in out.
    out = BoundSocket();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    // AI_NUMERICHOST makes a host name fail here instead of starting a name lookup, hence the
    // wording of the error; only the first result is used.
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
        error = "--bind takes a numeric IPv4 or IPv6 address, not " + address;
        return false;
    }
    const int fd = ::socket(found->ai_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket failed: ") + std::strerror(errno);
        ::freeaddrinfo(found);
        return false;
    }
    const int on = 1;
    if (type == SOCK_STREAM) {
        // A restarted relay can take its port back while old connections linger.
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    // Keeps an IPv6 socket to IPv6 alone, so binding "::" does not also claim the IPv4 port.
    if (found->ai_family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    bool bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 &&
                 (type != SOCK_STREAM || ::listen(fd, kListenBacklog) == 0);
    // errno is saved before freeaddrinfo and the calls after it can change it.
    int failure = bound ? 0 : errno;
    ::freeaddrinfo(found);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // getsockname yields the port the kernel picked when 0 was asked for.
    if (bound && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        bound = false;
        failure = errno;
    }
    if (!bound) {
        error = std::string(type == SOCK_STREAM ? "TCP" : "UDP") + " port " + std::to_string(port) + " on " + address +
                " is not available: " + std::strerror(failure);
        ::close(fd);
        return false;
    }
    out.fd = fd;
    out.local = address_text(reinterpret_cast<const sockaddr*>(&local), length);
    return true;
}

}  // namespace

bool open_tcp_listener(const std::string& address, uint16_t port, BoundSocket& out, std::string& error) {
    return open_bound(address, port, SOCK_STREAM, out, error);
}

bool open_udp_socket(const std::string& address, uint16_t port, BoundSocket& out, std::string& error) {
    if (!open_bound(address, port, SOCK_DGRAM, out, error)) {
        return false;
    }
    // Every player's datagrams share this one socket: the default buffers
    // (some 200 KiB) overflow as soon as a few hundred players' updates of
    // one frame arrive together. Best effort: the kernel caps the size at
    // net.core.rmem_max / wmem_max.
    const int buffer_bytes = kUdpSocketBufferBytes;
    ::setsockopt(out.fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    ::setsockopt(out.fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    return true;
}

std::string address_text(const sockaddr* address, socklen_t length) {
    char host[INET6_ADDRSTRLEN] = {};
    // The length check keeps a truncated address from being read as a full sockaddr_in; other
    // families give "unknown".
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return "unknown";
}

PeerAddress to_peer_address(const sockaddr_storage& address, socklen_t length) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
    // A length beyond the storage is clamped, so the copy never reads past the structure.
    const size_t size = length > sizeof address ? sizeof address : static_cast<size_t>(length);
    return PeerAddress(bytes, bytes + size);
}

socklen_t from_peer_address(const PeerAddress& peer, sockaddr_storage& address) {
    address = sockaddr_storage{};
    // The storage is zeroed first, so bytes past a short peer address read as zero; the returned
    // length is the count copied.
    const size_t size = peer.size() > sizeof address ? sizeof address : peer.size();
    std::memcpy(&address, peer.data(), size);
    return static_cast<socklen_t>(size);
}

}  // namespace zeq::relay
