#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "network_test_socket.h"

namespace zeq::test {
namespace {

SOCKET native(TestSocket socket) { return static_cast<SOCKET>(socket); }

// Winsock lengths are int, so larger sizes are capped at INT_MAX and the send loop finishes the
// rest in later calls.
int clamp_length(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

// The test servers may run before the library has started Winsock; the
// start-up count makes a second WSAStartup harmless.
void ensure_winsock() {
    // The static initializer runs once, and a failed start-up is not retried.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

TestSocket bound_loopback(int type, int protocol, uint16_t& port) {
    ensure_winsock();
    // Cleared first so that every failure reports port 0.
    port = 0;
    const SOCKET socket = ::socket(AF_INET, type, protocol);
    if (socket == INVALID_SOCKET) {
        return kNoTestSocket;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose the port, and getsockname reads it back afterwards.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(socket);
        return kNoTestSocket;
    }
    port = ntohs(address.sin_port);
    return static_cast<TestSocket>(socket);
}

}  // namespace

TestSocket listen_tcp_loopback(uint16_t& port) {
    const TestSocket socket = bound_loopback(SOCK_STREAM, IPPROTO_TCP, port);
    if (socket != kNoTestSocket && ::listen(native(socket), 16) != 0) {
        close_test_socket(socket);
        return kNoTestSocket;
    }
    return socket;
}

TestSocket accept_tcp(TestSocket listener, int timeout_ms) {
    if (listener == kNoTestSocket || !wait_readable(listener, timeout_ms)) {
        return kNoTestSocket;
    }
    const SOCKET socket = ::accept(native(listener), nullptr, nullptr);
    return socket == INVALID_SOCKET ? kNoTestSocket : static_cast<TestSocket>(socket);
}

TestSocket bind_udp_loopback(uint16_t& port) { return bound_loopback(SOCK_DGRAM, IPPROTO_UDP, port); }

// The port is free only at the moment of closing. The result is 0 when listening failed, because
// close_test_socket ignores kNoTestSocket.
uint16_t unused_loopback_port() {
    uint16_t port = 0;
    const TestSocket socket = listen_tcp_loopback(port);
    close_test_socket(socket);
    return port;
}

bool wait_readable(TestSocket socket, int timeout_ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(native(socket), &readable);
    // The timeout is split into seconds and microseconds: 1500 gives {1, 500000}. select's first
    // argument is ignored by Winsock. A timeout or an error gives false.
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return ::select(0, &readable, nullptr, nullptr, &limit) == 1;
}

bool send_all_bytes(TestSocket socket, const uint8_t* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        const int n = ::send(native(socket), reinterpret_cast<const char*>(data + sent), clamp_length(size - sent), 0);
        // Zero bytes sent counts as failure too, so the loop cannot spin forever.
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Passes recv's result through: 0 after an orderly close and SOCKET_ERROR (-1) on error.
long receive_some_bytes(TestSocket socket, uint8_t* buffer, size_t capacity) {
    return ::recv(native(socket), reinterpret_cast<char*>(buffer), clamp_length(capacity), 0);
}

long receive_datagram_from(TestSocket socket, uint8_t* buffer, size_t capacity, PeerAddress& from) {
    sockaddr_storage address{};
    int length = sizeof address;
    const int n = ::recvfrom(native(socket), reinterpret_cast<char*>(buffer), clamp_length(capacity), 0,
                             reinterpret_cast<sockaddr*>(&address), &length);
    // from is written only when a datagram arrived.
    if (n >= 0) {
        std::memcpy(from.bytes.data(), &address, static_cast<size_t>(length));
        from.size = static_cast<uint32_t>(length);
    }
    return n;
}

bool send_datagram_to(TestSocket socket, const uint8_t* data, size_t size, const PeerAddress& to) {
    const int n = ::sendto(native(socket), reinterpret_cast<const char*>(data), clamp_length(size), 0,
                           reinterpret_cast<const sockaddr*>(to.bytes.data()), static_cast<int>(to.size));
    // True only when the whole datagram went out. Sizes above INT_MAX therefore fail.
    return n >= 0 && static_cast<size_t>(n) == size;
}

// Only sending ends: the peer sees end of stream while this side can still read.
void shutdown_sending(TestSocket socket) { ::shutdown(native(socket), SD_SEND); }

void close_test_socket(TestSocket socket) {
    if (socket != kNoTestSocket) {
        ::closesocket(native(socket));
    }
}

}  // namespace zeq::test
