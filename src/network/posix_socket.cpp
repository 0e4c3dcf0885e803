#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "network/cancellable_wait.h"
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
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0 || (errno == EINTR && finish_interrupted_connect(fd))) {
        return true;
    }
    ::close(fd);
    fd = -1;
    return false;
}

// One wait of at most `timeout_ms` for `events`. A poll error other than an
// interruption counts as ready: the call that follows reports it.
bool poll_once(int fd, short events, int timeout_ms) {
    pollfd ready{fd, events, 0};
    const int polled = ::poll(&ready, 1, timeout_ms);
    return polled > 0 || (polled < 0 && errno != EINTR);
}

enum class Attempt { connected, failed, cancelled };

// With a cancel the connect runs non-blocking and its outcome is waited
// for in slices, so that a raised cancel ends it soon; afterwards the socket
// is blocking again, as the handshake expects.
Attempt connect_one_cancellable(const addrinfo& address, const platform::CancelSignal& cancel, int& fd) {
    fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        return Attempt::failed;
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    Attempt attempt = Attempt::failed;
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
        if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
            attempt = Attempt::connected;
        } else if (errno == EINPROGRESS || errno == EINTR) {
            const int socket_fd = fd;
            switch (wait_in_slices(cancel, -1,
                                   [socket_fd](int slice_ms) { return poll_once(socket_fd, POLLOUT, slice_ms); })) {
            case CancellableWait::ready: {
                int code = 0;
                socklen_t length = sizeof code;
                const bool ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) == 0 && code == 0;
                attempt = ok ? Attempt::connected : Attempt::failed;
                break;
            }
            case CancellableWait::cancelled:
                attempt = Attempt::cancelled;
                break;
            case CancellableWait::timed_out:
                break;
            }
        }
    }
    if (attempt == Attempt::connected && ::fcntl(fd, F_SETFL, flags) != 0) {
        attempt = Attempt::failed;
    }
    if (attempt != Attempt::connected) {
        ::close(fd);
        fd = -1;
    }
    return attempt;
}

// The socket's SO_RCVTIMEO or SO_SNDTIMEO in milliseconds; 0 = none.
int timeout_of(int fd, int option) {
    timeval value{};
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0 || value.tv_sec < 0) {
        return 0;
    }
    const long long ms = static_cast<long long>(value.tv_sec) * 1000 + (value.tv_usec + 999) / 1000;
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// With a cancel, a call on a blocking socket that has a time-out waits here,
// in slices, rather than inside the call, where no signal reaches it.
// `waited` tells whether it did; without a cancel nothing changes.
CancellableWait wait_before_call(int fd, short events, int option, const platform::CancelSignal* cancel, bool& waited) {
    waited = false;
    if (cancel == nullptr) {
        return CancellableWait::ready;
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    const int limit_ms = flags >= 0 && (flags & O_NONBLOCK) == 0 ? timeout_of(fd, option) : 0;
    if (limit_ms <= 0) {
        return CancellableWait::ready;
    }
    waited = true;
    return wait_in_slices(*cancel, limit_ms, [fd, events](int slice_ms) { return poll_once(fd, events, slice_ms); });
}

bool set_timeout(SocketHandle socket, int option, int timeout_ms) {
    timeval value{};
    value.tv_sec = timeout_ms / 1000;
    value.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
    return ::setsockopt(descriptor(socket), SOL_SOCKET, option, &value, sizeof value) == 0;
}

IoStatus status_of_error(int code) { return would_block(code) ? IoStatus::would_block : IoStatus::failed; }

}  // namespace

bool start_socket_runtime() { return true; }

ConnectOutcome resolve_and_connect(const std::string& host, uint16_t port, SocketType type, SocketProtocol protocol,
                                   const platform::CancelSignal* cancel, SocketHandle& socket) {
    socket = kInvalidSocket;
    if (cancel != nullptr && cancel->raised()) {
        return ConnectOutcome::failed;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type == SocketType::stream ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = protocol == SocketProtocol::tcp ? IPPROTO_TCP : IPPROTO_UDP;
    addrinfo* addresses = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0 || addresses == nullptr) {
        return ConnectOutcome::unresolved;
    }
    ConnectOutcome outcome = ConnectOutcome::failed;
    for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        int fd = -1;
        if (cancel == nullptr) {
            if (connect_one(*address, fd)) {
                socket = static_cast<SocketHandle>(fd);
                outcome = ConnectOutcome::connected;
                break;
            }
            continue;
        }
        const Attempt attempt = cancel->raised() ? Attempt::cancelled : connect_one_cancellable(*address, *cancel, fd);
        if (attempt == Attempt::connected) {
            socket = static_cast<SocketHandle>(fd);
            outcome = ConnectOutcome::connected;
        }
        if (attempt != Attempt::failed) {
            break;  // connected, or no further address is to be tried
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

void shutdown_sending(SocketHandle socket) {
    if (socket != kInvalidSocket) {
        ::shutdown(descriptor(socket), SHUT_WR);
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

bool set_receive_timeout(SocketHandle socket, int timeout_ms) { return set_timeout(socket, SO_RCVTIMEO, timeout_ms); }

bool set_send_timeout(SocketHandle socket, int timeout_ms) { return set_timeout(socket, SO_SNDTIMEO, timeout_ms); }

IoResult send_some(SocketHandle socket, const uint8_t* data, size_t size, const platform::CancelSignal* cancel) {
    bool waited = false;
    switch (wait_before_call(descriptor(socket), POLLOUT, SO_SNDTIMEO, cancel, waited)) {
    case CancellableWait::ready:
        break;
    case CancellableWait::timed_out:
        return {IoStatus::would_block, 0};
    case CancellableWait::cancelled:
        return {IoStatus::failed, 0};
    }
    // After a wait here the call itself must not wait again for the rest of a
    // large buffer: it sends what fits and the caller comes back.
    const int flags = MSG_NOSIGNAL | (waited ? MSG_DONTWAIT : 0);
    ssize_t written = 0;
    do {
        // No SIGPIPE when the server has gone: the error comes back as EPIPE.
        written = ::send(descriptor(socket), data, size, flags);
    } while (written < 0 && errno == EINTR);
    if (written > 0) {
        return {IoStatus::transferred, static_cast<size_t>(written)};
    }
    return {written == 0 ? IoStatus::closed : status_of_error(errno), 0};
}

IoResult receive_some(SocketHandle socket, uint8_t* buffer, size_t capacity, const platform::CancelSignal* cancel) {
    bool waited = false;
    switch (wait_before_call(descriptor(socket), POLLIN, SO_RCVTIMEO, cancel, waited)) {
    case CancellableWait::ready:
        break;
    case CancellableWait::timed_out:
        return {IoStatus::would_block, 0};
    case CancellableWait::cancelled:
        return {IoStatus::failed, 0};
    }
    ssize_t received = 0;
    do {
        received = ::recv(descriptor(socket), buffer, capacity, 0);
    } while (received < 0 && errno == EINTR);
    if (received > 0) {
        return {IoStatus::transferred, static_cast<size_t>(received)};
    }
    return {received == 0 ? IoStatus::closed : status_of_error(errno), 0};
}

DatagramStatus receive_datagram(SocketHandle socket, uint8_t* buffer, size_t capacity, size_t& size,
                                const platform::CancelSignal* cancel) {
    size = 0;
    bool waited = false;
    switch (wait_before_call(descriptor(socket), POLLIN, SO_RCVTIMEO, cancel, waited)) {
    case CancellableWait::ready:
        break;
    case CancellableWait::timed_out:
        return DatagramStatus::would_block;
    case CancellableWait::cancelled:
        return DatagramStatus::failed;
    }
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
