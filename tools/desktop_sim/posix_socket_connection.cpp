/*
 * Wraps one accepted stream socket for the simulator. The constructor switches the socket to
 * non-blocking, so every wait is a poll that also watches the stop descriptor, and a requested
 * stop ends both reads and stalled writes. read_some does one poll and at most one recv. write_all
 * loops over send and polls for room whenever the socket is full.
 */
#include "desktop_sim/posix_socket_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zeq::desktop_sim {
namespace {

constexpr int32_t kWriteWaitMs = 1000;

}  // namespace

PosixSocketConnection::PosixSocketConnection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {
    // If F_GETFL fails, the socket keeps its current blocking mode.
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) {
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
}

// Only fd_ is owned and closed here; stop_fd_ is left open.
PosixSocketConnection::~PosixSocketConnection() { close(fd_); }

SimConnection::ReadStatus PosixSocketConnection::read_some(uint8_t* out, size_t capacity,
                                                           size_t& got, int32_t timeout_ms) {
    got = 0;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0) {
        return errno == EINTR ? ReadStatus::timeout : ReadStatus::closed;
    }
    // A raised stop wins over ready data because it is checked before recv.
    if ((fds[1].revents & POLLIN) != 0) {
        return ReadStatus::stopped;
    }
    if (ready == 0 || fds[0].revents == 0) {
        return ReadStatus::timeout;
    }
    const ssize_t n = recv(fd_, out, capacity, 0);
    if (n > 0) {
        got = static_cast<size_t>(n);
        return ReadStatus::data;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return ReadStatus::timeout;
    }
    return ReadStatus::closed;
}

bool PosixSocketConnection::write_all(const uint8_t* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t n = send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        // The client is not reading yet: wait for room, or for a stop.
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
        // A poll timeout leaves both revents at zero, so the loop simply retries send.
        if (poll(fds, 2, kWriteWaitMs) < 0 && errno != EINTR) {
            return false;
        }
        if ((fds[1].revents & POLLIN) != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace zeq::desktop_sim
