#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <string>

#include "network/cancellable_wait.h"
#include "network/socket_io.h"

namespace zeq::network {
namespace {

SOCKET native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// Winsock is started once per process, on first use, and stopped when the
// process exits. A function-local static is initialised exactly once even
// when threads race to it.
class WinsockRuntime {
public:
    WinsockRuntime() {
        WSADATA data{};
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        usable_ = started_ && LOBYTE(data.wVersion) == 2 && HIBYTE(data.wVersion) == 2;
    }
    ~WinsockRuntime() {
        if (started_) {
            ::WSACleanup();
        }
    }
    WinsockRuntime(const WinsockRuntime&) = delete;
    WinsockRuntime& operator=(const WinsockRuntime&) = delete;

    bool usable() const { return usable_; }

private:
    bool started_ = false;
    bool usable_ = false;
};

// send and recv take an int length.
int clamp_length(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

// The socket's SO_RCVTIMEO or SO_SNDTIMEO in milliseconds; 0 = none.
DWORD timeout_of(SOCKET socket, int option) {
    DWORD value = 0;
    int length = sizeof value;
    if (::getsockopt(socket, SOL_SOCKET, option, reinterpret_cast<char*>(&value), &length) != 0) {
        return 0;
    }
    return value;
}

timeval timeval_of(DWORD ms) { return timeval{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)}; }

// Winsock is meant to end a blocked call once the socket's time-out has run
// out, but not every implementation does (wine's recv waits forever), and a
// handshake with a silent server would then never end. So the wait happens
// here, with select, before the call that could block; with a cancel
// it goes in slices so that a raised cancel ends it soon. A select error
// counts as ready and is left for the following call to report.
CancellableWait ready_in_time(SOCKET socket, int option, const platform::CancelSignal* cancel) {
    const DWORD limit = timeout_of(socket, option);
    if (limit == 0) {
        return CancellableWait::ready;
    }
    const auto wait_once = [socket, option](DWORD wait_ms) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(socket, &set);
        timeval wait = timeval_of(wait_ms);
        const int ready = option == SO_RCVTIMEO ? ::select(0, &set, nullptr, nullptr, &wait)
                                                : ::select(0, nullptr, &set, nullptr, &wait);
        return ready != 0;
    };
    if (cancel == nullptr) {
        return wait_once(limit) ? CancellableWait::ready : CancellableWait::timed_out;
    }
    return wait_in_slices(*cancel, static_cast<int>(std::min<DWORD>(limit, INT_MAX)),
                          [&wait_once](int slice_ms) { return wait_once(static_cast<DWORD>(slice_ms)); });
}

enum class Attempt { connected, failed, cancelled };

// With a cancel the connect runs non-blocking and its outcome is waited
// for in slices (writable: connected; except: refused), so that a raised
// cancel ends it soon; afterwards the socket is blocking again, as the
// handshake expects.
Attempt connect_one_cancellable(const addrinfo& address, const platform::CancelSignal& cancel, SOCKET& candidate) {
    candidate = ::WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol, nullptr, 0,
                             WSA_FLAG_NO_HANDLE_INHERIT);
    if (candidate == INVALID_SOCKET) {
        return Attempt::failed;
    }
    Attempt attempt = Attempt::failed;
    u_long on = 1;
    if (::ioctlsocket(candidate, FIONBIO, &on) == 0) {
        if (::connect(candidate, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) {
            attempt = Attempt::connected;
        } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
            const SOCKET connecting = candidate;
            bool refused = false;
            const auto wait_once = [connecting, &refused](int slice_ms) {
                fd_set writable;
                fd_set failed;
                FD_ZERO(&writable);
                FD_ZERO(&failed);
                FD_SET(connecting, &writable);
                FD_SET(connecting, &failed);
                timeval wait = timeval_of(static_cast<DWORD>(slice_ms));
                const int ready = ::select(0, nullptr, &writable, &failed, &wait);
                refused = ready < 0 || FD_ISSET(connecting, &failed);
                return ready != 0;
            };
            switch (wait_in_slices(cancel, -1, wait_once)) {
            case CancellableWait::ready: {
                int code = 0;
                int length = sizeof code;
                const bool ok =
                    !refused &&
                    ::getsockopt(candidate, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length) == 0 &&
                    code == 0;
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
    u_long off = 0;
    if (attempt == Attempt::connected && ::ioctlsocket(candidate, FIONBIO, &off) != 0) {
        attempt = Attempt::failed;
    }
    if (attempt != Attempt::connected) {
        ::closesocket(candidate);
        candidate = INVALID_SOCKET;
    }
    return attempt;
}

bool set_timeout(SocketHandle socket, int option, int timeout_ms) {
    const DWORD value = static_cast<DWORD>(timeout_ms);
    return ::setsockopt(native(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// A time-out of a blocking call reads like a non-blocking call that found
// nothing to do: in both cases nothing moved and the socket is still sound.
IoStatus status_of_last_error() {
    const int code = ::WSAGetLastError();
    return code == WSAEWOULDBLOCK || code == WSAETIMEDOUT ? IoStatus::would_block : IoStatus::failed;
}

}  // namespace

bool start_socket_runtime() {
    static WinsockRuntime runtime;
    return runtime.usable();
}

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
        if (cancel != nullptr) {
            SOCKET candidate = INVALID_SOCKET;
            const Attempt attempt =
                cancel->raised() ? Attempt::cancelled : connect_one_cancellable(*address, *cancel, candidate);
            if (attempt == Attempt::connected) {
                socket = static_cast<SocketHandle>(candidate);
                outcome = ConnectOutcome::connected;
            }
            if (attempt != Attempt::failed) {
                break;  // connected, or no further address is to be tried
            }
            continue;
        }
        const SOCKET candidate = ::WSASocketW(address->ai_family, address->ai_socktype, address->ai_protocol, nullptr,
                                              0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (candidate == INVALID_SOCKET) {
            continue;
        }
        if (::connect(candidate, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0) {
            socket = static_cast<SocketHandle>(candidate);
            outcome = ConnectOutcome::connected;
            break;
        }
        ::closesocket(candidate);
    }
    ::freeaddrinfo(addresses);
    return outcome;
}

void close_socket(SocketHandle socket) {
    if (socket != kInvalidSocket) {
        ::closesocket(native(socket));
    }
}

void shutdown_socket(SocketHandle socket) {
    if (socket != kInvalidSocket) {
        ::shutdown(native(socket), SD_BOTH);
    }
}

void shutdown_sending(SocketHandle socket) {
    if (socket != kInvalidSocket) {
        ::shutdown(native(socket), SD_SEND);
    }
}

bool set_non_blocking(SocketHandle socket) {
    u_long on = 1;
    // Without time-outs `ready_in_time` never waits: a non-blocking call
    // must return at once.
    return ::ioctlsocket(native(socket), FIONBIO, &on) == 0 && set_timeout(socket, SO_RCVTIMEO, 0) &&
           set_timeout(socket, SO_SNDTIMEO, 0);
}

bool set_no_delay(SocketHandle socket) {
    const BOOL on = TRUE;
    return ::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool set_receive_timeout(SocketHandle socket, int timeout_ms) { return set_timeout(socket, SO_RCVTIMEO, timeout_ms); }

bool set_send_timeout(SocketHandle socket, int timeout_ms) { return set_timeout(socket, SO_SNDTIMEO, timeout_ms); }

IoResult send_some(SocketHandle socket, const uint8_t* data, size_t size, const platform::CancelSignal* cancel) {
    switch (ready_in_time(native(socket), SO_SNDTIMEO, cancel)) {
    case CancellableWait::ready:
        break;
    case CancellableWait::timed_out:
        return {IoStatus::would_block, 0};
    case CancellableWait::cancelled:
        return {IoStatus::failed, 0};
    }
    const int written = ::send(native(socket), reinterpret_cast<const char*>(data), clamp_length(size), 0);
    if (written > 0) {
        return {IoStatus::transferred, static_cast<size_t>(written)};
    }
    return {written == 0 ? IoStatus::closed : status_of_last_error(), 0};
}

IoResult receive_some(SocketHandle socket, uint8_t* buffer, size_t capacity, const platform::CancelSignal* cancel) {
    switch (ready_in_time(native(socket), SO_RCVTIMEO, cancel)) {
    case CancellableWait::ready:
        break;
    case CancellableWait::timed_out:
        return {IoStatus::would_block, 0};
    case CancellableWait::cancelled:
        return {IoStatus::failed, 0};
    }
    const int received = ::recv(native(socket), reinterpret_cast<char*>(buffer), clamp_length(capacity), 0);
    if (received > 0) {
        return {IoStatus::transferred, static_cast<size_t>(received)};
    }
    return {received == 0 ? IoStatus::closed : status_of_last_error(), 0};
}

DatagramStatus receive_datagram(SocketHandle socket, uint8_t* buffer, size_t capacity, size_t& size,
                                const platform::CancelSignal* cancel) {
    size = 0;
    switch (ready_in_time(native(socket), SO_RCVTIMEO, cancel)) {
    case CancellableWait::ready:
        break;
    case CancellableWait::timed_out:
        return DatagramStatus::would_block;
    case CancellableWait::cancelled:
        return DatagramStatus::failed;
    }
    const int received = ::recv(native(socket), reinterpret_cast<char*>(buffer), clamp_length(capacity), 0);
    if (received >= 0) {
        size = static_cast<size_t>(received);
        return DatagramStatus::received;
    }
    switch (::WSAGetLastError()) {
    case WSAEMSGSIZE:
        // The datagram did not fit; Winsock has discarded the rest of it.
        return DatagramStatus::oversized;
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT:
        return DatagramStatus::would_block;
    default:
        return DatagramStatus::failed;
    }
}

}  // namespace zeq::network
