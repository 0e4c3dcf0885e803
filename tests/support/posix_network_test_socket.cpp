#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "network_test_socket.h"

namespace zeq::test {
namespace {

int fd_of(TestSocket socket) { return static_cast<int>(socket); }

TestSocket bound_loopback(int type, uint16_t& port) {
    // Zeroed first, so a failure leaves 0 rather than a stale value.
    port = 0;
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return kNoTestSocket;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return kNoTestSocket;
    }
    port = ntohs(address.sin_port);
    return static_cast<TestSocket>(fd);
}

}  // namespace

TestSocket listen_tcp_loopback(uint16_t& port) {
    const TestSocket socket = bound_loopback(SOCK_STREAM, port);
    // listen runs only when binding worked; a failed listen closes the bound socket and returns
    // kNoTestSocket.
    if (socket != kNoTestSocket && ::listen(fd_of(socket), 16) != 0) {
        close_test_socket(socket);
        return kNoTestSocket;
    }
    return socket;
}

TestSocket accept_tcp(TestSocket listener, int timeout_ms) {
    // Polling first bounds the wait, since accept4 on this blocking listener would otherwise wait
    // with no limit.
    if (listener == kNoTestSocket || !wait_readable(listener, timeout_ms)) {
        return kNoTestSocket;
    }
    const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? kNoTestSocket : static_cast<TestSocket>(fd);
}

TestSocket bind_udp_loopback(uint16_t& port) { return bound_loopback(SOCK_DGRAM, port); }

// Binds a listener only to learn the port the kernel chose, then closes it, so nothing here
// listens on the returned port; if binding fails, 0 comes back.
uint16_t unused_loopback_port() {
    uint16_t port = 0;
    const TestSocket socket = listen_tcp_loopback(port);
    close_test_socket(socket);
    return port;
}

bool wait_readable(TestSocket socket, int timeout_ms) {
    pollfd ready{fd_of(socket), POLLIN, 0};
    int result = 0;
    do {
        // poll is retried when a signal interrupts it; a result of 1 means the one descriptor is
        // ready, and 0 means the timeout passed.
        result = ::poll(&ready, 1, timeout_ms);
    } while (result < 0 && errno == EINTR);
    return result == 1;
}

bool send_all_bytes(TestSocket socket, const uint8_t* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t n = ::send(fd_of(socket), data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

long receive_some_bytes(TestSocket socket, uint8_t* buffer, size_t capacity) {
    // recv's result as it stands: bytes read, 0 at end of stream, -1 on error.
    return static_cast<long>(::recv(fd_of(socket), buffer, capacity, 0));
}

long receive_datagram_from(TestSocket socket, uint8_t* buffer, size_t capacity, PeerAddress& from) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const ssize_t n = ::recvfrom(fd_of(socket), buffer, capacity, 0, reinterpret_cast<sockaddr*>(&address), &length);
    if (n >= 0) {
        // The sender's address is kept as raw bytes with their length, so send_datagram_to can
        // reply to it unchanged.
        std::memcpy(from.bytes.data(), &address, length);
        from.size = length;
    }
    return static_cast<long>(n);
}

bool send_datagram_to(TestSocket socket, const uint8_t* data, size_t size, const PeerAddress& to) {
    const ssize_t n =
        ::sendto(fd_of(socket), data, size, 0, reinterpret_cast<const sockaddr*>(to.bytes.data()), to.size);
    // Counts as sent only when the whole datagram went out.
    return n >= 0 && static_cast<size_t>(n) == size;
}

// Half-close: the peer reads end of stream, while this side can still receive.
void shutdown_sending(TestSocket socket) { ::shutdown(fd_of(socket), SHUT_WR); }

void close_test_socket(TestSocket socket) {
    if (socket != kNoTestSocket) {
        ::close(fd_of(socket));
    }
}

}  // namespace zeq::test
