#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "network/socket_io.h"

namespace zeq::network {
namespace {

int descriptor(SocketHandle socket) { return static_cast<int>(socket); }

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

// A connect that a signal interrupted goes on in the background; wait for its
// outcome instead of starting over on a socket that is already connecting.
bool finish_interrupted_connect(int fd) {
    pollfd ready{fd, POLLOUT, 0};
    int polled = 0;
    do {
        polled = ::poll(&ready, 1, -1);
    } while (polled < 0 && errno == EINTR);
    int code = 0;
    socklen_t length = sizeof code;
    return polled == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) == 0 && code == 0;
}

bool connect_one(const addrinfo& address, int& fd) {
    fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        return false;
    }
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0 ||
        (errno == EINTR && finish_interrupted_connect(fd))) {
        return true;
    }
    ::close(fd);
    fd = -1;
    return false;
}

bool set_timeout(SocketHandle socket, int option, int timeout_ms) {
    timeval value{};
    value.tv_sec = timeout_ms / 1000;
    value.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
    return ::setsockopt(descriptor(socket), SOL_SOCKET, option, &value, sizeof value) == 0;
}

IoStatus status_of_error(int code) {
    return would_block(code) ? IoStatus::would_block : IoStatus::failed;
}

}  // namespace

bool start_socket_runtime() { return true; }

ConnectOutcome resolve_and_connect(const std::string& host, uint16_t port, SocketType type,
                                   SocketProtocol protocol, SocketHandle& socket) {
    socket = kInvalidSocket;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type == SocketType::stream ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = protocol == SocketProtocol::tcp ? IPPROTO_TCP : IPPROTO_UDP;
    addrinfo* addresses = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0 ||
        addresses == nullptr) {
        return ConnectOutcome::unresolved;
    }
    ConnectOutcome outcome = ConnectOutcome::failed;
    for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        int fd = -1;
        if (connect_one(*address, fd)) {
            socket = static_cast<SocketHandle>(fd);
            outcome = ConnectOutcome::connected;
            break;
        }
    }
    ::freeaddrinfo(addresses);
    return outcome;
}

void close_socket(SocketHandle socket) {
    if (socket != kInvalidSocket) {
        ::close(descriptor(socket));
    }
}

void shutdown_socket(SocketHandle socket) {
    if (socket != kInvalidSocket) {
        ::shutdown(descriptor(socket), SHUT_RDWR);
    }
}

bool set_non_blocking(SocketHandle socket) {
    const int fd = descriptor(socket);
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool set_no_delay(SocketHandle socket) {
    const int on = 1;
    return ::setsockopt(descriptor(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool set_receive_timeout(SocketHandle socket, int timeout_ms) {
    return set_timeout(socket, SO_RCVTIMEO, timeout_ms);
}

bool set_send_timeout(SocketHandle socket, int timeout_ms) {
    return set_timeout(socket, SO_SNDTIMEO, timeout_ms);
}

IoResult send_some(SocketHandle socket, const uint8_t* data, size_t size) {
    ssize_t written = 0;
    do {
        // No SIGPIPE when the server has gone: the error comes back as EPIPE.
        written = ::send(descriptor(socket), data, size, MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    if (written > 0) {
        return {IoStatus::transferred, static_cast<size_t>(written)};
    }
    return {written == 0 ? IoStatus::closed : status_of_error(errno), 0};
}

IoResult receive_some(SocketHandle socket, uint8_t* buffer, size_t capacity) {
    ssize_t received = 0;
    do {
        received = ::recv(descriptor(socket), buffer, capacity, 0);
    } while (received < 0 && errno == EINTR);
    if (received > 0) {
        return {IoStatus::transferred, static_cast<size_t>(received)};
    }
    return {received == 0 ? IoStatus::closed : status_of_error(errno), 0};
}

DatagramStatus receive_datagram(SocketHandle socket, uint8_t* buffer, size_t capacity, size_t& size) {
    size = 0;
    ssize_t received = 0;
    do {
        // With MSG_TRUNC the result is the datagram's real length even when
        // only `capacity` bytes of it were stored: that is how a datagram
        // too large for the buffer shows itself.
        received = ::recv(descriptor(socket), buffer, capacity, MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return would_block(errno) ? DatagramStatus::would_block : DatagramStatus::failed;
    }
    if (static_cast<size_t>(received) > capacity) {
        return DatagramStatus::oversized;
    }
    size = static_cast<size_t>(received);
    return DatagramStatus::received;
}

}  // namespace zeq::network
