#pragma once

// Plain loopback sockets for the in-test data-plane servers, one
// implementation per platform. Independent of the library's own socket layer,
// so that a fault there cannot hide itself in the servers too.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zeq::test {

using TestSocket = std::uintptr_t;
inline constexpr TestSocket kNoTestSocket = ~TestSocket{0};

// A peer's address as the system reported it.
struct PeerAddress {
    std::array<uint8_t, 128> bytes{};
    uint32_t size = 0;
};

// TCP listener on 127.0.0.1 with an ephemeral port (written to `port`).
TestSocket listen_tcp_loopback(uint16_t& port);
// Takes one pending connection within `timeout_ms`.
TestSocket accept_tcp(TestSocket listener, int timeout_ms);
// UDP socket bound to 127.0.0.1 with an ephemeral port.
TestSocket bind_udp_loopback(uint16_t& port);
// A loopback port that nothing listens on (bound once, then released).
uint16_t unused_loopback_port();

// True once `socket` is readable (data, a datagram or end of stream).
bool wait_readable(TestSocket socket, int timeout_ms);
bool send_all_bytes(TestSocket socket, const uint8_t* data, size_t size);
// One recv: bytes read, 0 at end of stream, negative on error.
long receive_some_bytes(TestSocket socket, uint8_t* buffer, size_t capacity);
// One datagram and its sender; negative on error.
long receive_datagram_from(TestSocket socket, uint8_t* buffer, size_t capacity, PeerAddress& from);
bool send_datagram_to(TestSocket socket, const uint8_t* data, size_t size, const PeerAddress& to);
// Half-closes the sending direction (the peer then reads end of stream).
void shutdown_sending(TestSocket socket);
void close_test_socket(TestSocket socket);

}  // namespace zeq::test
