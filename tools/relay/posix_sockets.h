#pragma once

// The relay's sockets on Linux: listeners bound to one address, address
// text for the log, and session ids from the kernel's random source.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "relay/room_registry.h"

namespace zeq::relay {

struct BoundSocket {
    int fd = -1;
    std::string local;  // "ADDRESS:PORT" as bound, the port resolved when 0 was asked for
};

// A non-blocking TCP listener or UDP socket on `address` (a numeric IPv4 or
// IPv6 address) and `port`.
bool open_tcp_listener(const std::string& address, uint16_t port, BoundSocket& out, std::string& error);
bool open_udp_socket(const std::string& address, uint16_t port, BoundSocket& out, std::string& error);

// "1.2.3.4:5" or "[::1]:5".
std::string address_text(const sockaddr* address, socklen_t length);

// A peer address as the registry keeps it, and back.
PeerAddress to_peer_address(const sockaddr_storage& address, socklen_t length);
socklen_t from_peer_address(const PeerAddress& peer, sockaddr_storage& address);

}  // namespace zeq::relay
