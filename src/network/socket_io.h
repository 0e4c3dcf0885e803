#pragma once

// The thin operating-system layer under both data-plane transports; one
// implementation per platform (posix_socket.cpp, windows_socket.cpp).

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/socket_handle.h"
#include "platform/cancel_signal.h"

namespace zeq::network {

// Makes the socket library usable. On Windows this starts Winsock 2.2 on the
// first call (thread-safe; cleaned up at process exit); false when that failed.
bool start_socket_runtime();

enum class ConnectOutcome { connected, unresolved, failed };

// Resolves `host` (any address family) and connects a blocking socket of the
// given kind to the first address that accepts. A socket that fails to connect
// is closed before the next address is tried. With a `cancel` (nullptr: none)
// the connect is waited for in slices and fails soon after it is raised; one
// raised beforehand fails it before anything is sent.
ConnectOutcome resolve_and_connect(const std::string& host, uint16_t port, SocketType type, SocketProtocol protocol,
                                   const platform::CancelSignal* cancel, SocketHandle& socket);

void close_socket(SocketHandle socket);
// Shuts both directions down; the handle stays open.
void shutdown_socket(SocketHandle socket);
// Shuts the sending direction down: the peer reads the end of the stream
// after everything written before; receiving goes on.
void shutdown_sending(SocketHandle socket);

// Afterwards no call on the socket waits, whatever time-outs it had.
bool set_non_blocking(SocketHandle socket);
bool set_no_delay(SocketHandle socket);
// Bounds each blocking receive or send to `timeout_ms`.
bool set_receive_timeout(SocketHandle socket, int timeout_ms);
bool set_send_timeout(SocketHandle socket, int timeout_ms);

enum class IoStatus {
    transferred,  // `bytes` (1 or more) were moved
    would_block,  // nothing moved: the socket is non-blocking, or a time-out ran out
    closed,       // the call returned 0: the peer closed (stream) or nothing was written
    failed,       // any other error
};

struct IoResult {
    IoStatus status = IoStatus::failed;
    size_t bytes = 0;
};

// One send or recv call (retried only when a signal interrupted it). On a
// blocking socket with a time-out and a `cancel`, the wait for the socket
// happens in slices before the call, and a raised cancel fails it; a
// non-blocking socket never waits, so the cancel does not touch it.
IoResult send_some(SocketHandle socket, const uint8_t* data, size_t size,
                   const platform::CancelSignal* cancel = nullptr);
IoResult receive_some(SocketHandle socket, uint8_t* buffer, size_t capacity,
                      const platform::CancelSignal* cancel = nullptr);

// One datagram to send: `size` bytes at `data`.
struct DatagramView {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Sends `count` datagrams, in order, on a connected non-blocking datagram
// socket in as few system calls as the platform allows (sendmmsg on Linux,
// one send each on Windows). `sent` is how many left, even when the result
// is not `transferred`: would_block when the socket took no more, failed on
// an error (the datagram at `sent` is the one that failed).
IoStatus send_datagrams(SocketHandle socket, const DatagramView* datagrams, size_t count, size_t& sent);

enum class DatagramStatus {
    received,     // one datagram of `size` bytes (possibly 0) is in the buffer
    oversized,    // one datagram larger than the buffer arrived and was discarded
    would_block,  // none waiting (or the time-out ran out)
    failed,       // a socket error, including one reported for an earlier datagram
};

// Receives up to `count` datagrams on a non-blocking socket in as few
// system calls as the platform allows (recvmmsg on Linux, one recv each on
// Windows), datagram i into the `capacity` bytes at buffers + i * capacity,
// its real length in sizes[i]: above `capacity` means it did not fit and
// its bytes are not to be read. `received` is how many came: received when
// one or more, would_block when none waited, failed on a socket error (the
// datagrams received before it, counted in `received`, are still good).
DatagramStatus receive_datagrams(SocketHandle socket, uint8_t* buffers, size_t capacity, size_t count, size_t* sizes,
                                 size_t& received);

// Receives one datagram into `buffer`. A datagram that does not fit is told
// apart from one that fits exactly, so that it is never mistaken for a shorter
// one.
DatagramStatus receive_datagram(SocketHandle socket, uint8_t* buffer, size_t capacity, size_t& size,
                                const platform::CancelSignal* cancel = nullptr);

}  // namespace zeq::network
