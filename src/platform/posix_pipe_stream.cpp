/*
 * Serves one accepted or adopted Unix stream socket as a PipeStream. The socket is made
 * non-blocking so that every wait goes through poll and can be cut short by the optional
 * CancelSignal. read_some and read_exact wait through wait_readable, which polls the socket
 * together with the stop's descriptor; write_all runs its own poll for room. A closed stream keeps
 * fd at -1, and each call checks that first.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_pipe_server_state.h"
#include "platform/posix_pipe_stream.h"

namespace zeq::platform {
namespace {

// A write that stalls looks again this often; only the client or a stop ends it.
constexpr int kWriteWaitMs = 1000;

// A null stop maps to -1, which poll skips, so callers can always pass a two-entry array.
int stop_fd(const CancelSignal* stop) { return stop == nullptr ? -1 : static_cast<int>(stop->native()); }

}  // namespace

PipeStream::PipeStream(std::unique_ptr<State> state, const CancelSignal* stop) : state_(std::move(state)), stop_(stop) {
    // Non-blocking lets recv and send return EAGAIN instead of stalling past a timeout or a stop;
    // if F_GETFL fails, the socket is left as it was.
    const int flags = fcntl(state_->fd, F_GETFL);
    if (flags >= 0) {
        fcntl(state_->fd, F_SETFL, flags | O_NONBLOCK);
    }
}

PipeStream::~PipeStream() { close(); }

std::unique_ptr<PipeStream> adopt_socket_stream(int fd, const CancelSignal* stop) {
    auto state = std::make_unique<PipeStream::State>();
    state->fd = fd;
    return std::make_unique<PipeStream>(std::move(state), stop);
}

void PipeStream::close() {
    if (state_->fd >= 0) {
        ::close(state_->fd);
        state_->fd = -1;
    }
}

PipeStream::Status PipeStream::wait_readable(int timeout_ms) {
    if (state_->fd < 0) {
        return Status::closed;
    }
    // poll skips the stop entry when there is no stop signal (fd -1).
    pollfd fds[2] = {{state_->fd, POLLIN, 0}, {stop_fd(stop_), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Status::closed;
        }
        // A raised stop wins over ready data, so a stop is seen even while the client keeps
        // sending.
        if ((fds[1].revents & POLLIN) != 0) {
            return Status::stopped;
        }
        // Any event on the socket, hangup and error included, counts as ok; the recv that follows
        // tells data from end of stream.
        return fds[0].revents != 0 ? Status::ok : Status::timeout;
    }
}

PipeStream::Status PipeStream::read_some(uint8_t* data, size_t capacity, size_t& got, int timeout_ms) {
    got = 0;
    const Status ready = wait_readable(timeout_ms);
    if (ready != Status::ok) {
        return ready;
    }
    const ssize_t n = ::recv(state_->fd, data, capacity, 0);
    if (n > 0) {
        got = static_cast<size_t>(n);
        return Status::ok;
    }
    // A wakeup that finds nothing to read is a timeout, not a failure; zero bytes means the peer
    // shut down.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return Status::timeout;
    }
    return Status::closed;
}

PipeStream::Status PipeStream::read_exact(uint8_t* data, size_t size, int timeout_ms) {
    size_t done = 0;
    while (done < size) {
        if (state_->fd < 0) {
            return Status::closed;
        }
        // Reads first and waits only when the socket is empty, so bytes already queued never cost
        // a poll; timeout_ms bounds each wait, not the whole read.
        const ssize_t got = ::recv(state_->fd, data + done, size - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return Status::closed;
        }
        const Status ready = wait_readable(timeout_ms);
        if (ready != Status::ok) {
            return ready;
        }
    }
    return Status::ok;
}

bool PipeStream::write_all(const uint8_t* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        if (state_->fd < 0) {
            return false;
        }
        // MSG_NOSIGNAL: a client that went away must not raise SIGPIPE here.
        const ssize_t n = ::send(state_->fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        // The client is not reading yet: wait for room, or for a stop.
        pollfd fds[2] = {{state_->fd, POLLOUT, 0}, {stop_fd(stop_), POLLIN, 0}};
        if (::poll(fds, 2, kWriteWaitMs) < 0 && errno != EINTR) {
            return false;
        }
        // A stop, or an error or hangup on the socket, ends the write as failed; a timeout or
        // fresh room loops back to send.
        if ((fds[1].revents & POLLIN) != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace zeq::platform
