/*
 * Implements HostedPipe over a socket file. open connects through the platform pipe client and
 * retries only a busy socket. Reads and writes use non-blocking send and recv, and between
 * attempts they wait in poll on both the socket and the cancel signal's descriptor. write_all and
 * read_exact move every byte or stop at the deadline, at the signal, or when the peer is gone.
 * read_waiting takes only what is already buffered and never waits. release_for_closing hands the
 * descriptor to a function, so the caller decides when it is closed.
 */
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/pipe_client.h"
#include "hostbridge/hosted_pipe.h"
#include "hostbridge/session_endpoint.h"

namespace zeq::hostbridge {
namespace {

// open waits this long between attempts on a busy socket and stops retrying after the limit below;
// each wait also ends early if the signal is raised.
constexpr auto kBusyRetryWait = std::chrono::milliseconds(50);
constexpr auto kBusyRetryLimit = std::chrono::seconds(5);

enum class Wait { ready, timed_out, cancelled, failed };

// Gives the milliseconds for poll: -1 (no limit) for Deadline::max, otherwise the time left plus
// one, clamped to 0..2^30. Example: 0.4 ms left truncates to 0 and gives a 1 ms wait; a deadline 5
// ms past gives -4, clamped to 0, so poll only checks.
int poll_timeout(Deadline deadline) {
    if (deadline == Deadline::max()) {
        return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Round up so that a wait never ends just before its deadline.
    return static_cast<int>(std::clamp<int64_t>(left + 1, 0, 1 << 30));
}

// Waits until `fd` is ready for `events` (fd < 0: only the deadline and the signal).
Wait wait_for(int fd, short events, const platform::CancelSignal& cancel, Deadline deadline) {
    // A signal without a usable descriptor counts as cancelled, so no wait runs that the signal
    // could not interrupt.
    if (!cancel.usable()) {
        return Wait::cancelled;
    }
    // With fd < 0, poll ignores the second entry, leaving a sleep that only the signal or the
    // deadline ends.
    pollfd fds[2] = {{static_cast<int>(cancel.native()), POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        const int result = ::poll(fds, 2, poll_timeout(deadline));
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Wait::failed;
        }
        // The signal is checked first, so a raised signal wins even when the socket is ready too.
        if (fds[0].revents != 0) {
            return Wait::cancelled;
        }
        if (fds[1].revents != 0) {
            // Hang-ups and errors count as ready: the next call reports them.
            return (fds[1].revents & POLLNVAL) != 0 ? Wait::failed : Wait::ready;
        }
        // A return of 0, or a wakeup before the deadline, loops and polls again with a recomputed
        // timeout.
        if (Clock::now() >= deadline) {
            return Wait::timed_out;
        }
    }
}

// Maps a wait that ended without readiness to the matching PipeIo.
PipeIo from_wait(Wait wait) {
    switch (wait) {
    case Wait::timed_out:
        return PipeIo::timed_out;
    case Wait::cancelled:
        return PipeIo::cancelled;
    case Wait::failed:
    case Wait::ready:
        break;
    }
    return PipeIo::failed;
}

// These errors mean the other end went away, so they report closed rather than failed.
bool peer_gone(int code) { return code == ECONNRESET || code == EPIPE || code == ENOTCONN; }

}  // namespace

// A pipe is a socket file here, so the session socket must lie within the
// bootstrap socket's folder rather than be any path the bridge names.
bool session_endpoint_allowed(const std::string& session_endpoint, const std::string& bootstrap_endpoint) {
    return is_socket_within(session_endpoint, bootstrap_endpoint);
}

HostedPipe::HostedPipe(const platform::CancelSignal& cancel) : cancel_(cancel), handle_(-1) {}

HostedPipe::~HostedPipe() { close(); }

bool HostedPipe::is_open() const { return handle_ >= 0; }

void HostedPipe::close() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

// The descriptor leaves the pipe at once. A shared_ptr holding no pointer, only a deleter, closes
// it exactly once: when the returned function is called or when its last copy is destroyed,
// whichever comes first.
std::function<void()> HostedPipe::release_for_closing() {
    if (handle_ < 0) {
        return {};
    }
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    std::shared_ptr<void> open(nullptr, [fd](void*) { ::close(fd); });
    return [open]() mutable { open.reset(); };
}

PipeOpen HostedPipe::open(const std::string& endpoint) {
    // Any earlier descriptor is closed first, so reopening a pipe for a new endpoint does not leak
    // it.
    close();
    const Deadline give_up = Clock::now() + kBusyRetryLimit;
    for (;;) {
        if (cancel_.raised()) {
            return PipeOpen::cancelled;
        }
        // The same owner check as the desktop pipe: a socket served by
        // another user is never talked to, since it could be an impostor
        // collecting secrets.
        const platform::PipeOpenResult opened = platform::open_pipe_client(endpoint, platform::PipeNameText::lenient);
        if (opened.status == platform::PipeOpenStatus::opened) {
            handle_ = opened.handle;
            return PipeOpen::opened;
        }
        // A full backlog is the busy pipe of Windows; anything else, a
        // missing socket included, is final.
        if (opened.status != platform::PipeOpenStatus::busy || Clock::now() >= give_up) {
            return PipeOpen::failed;
        }
        // A wait that times out or fails just leads to the next attempt; only the signal stops the
        // retries here.
        if (wait_for(-1, 0, cancel_, std::min(give_up, Clock::now() + kBusyRetryWait)) == Wait::cancelled) {
            return PipeOpen::cancelled;
        }
    }
}

PipeIo HostedPipe::write_all(const uint8_t* data, size_t size, Deadline deadline) {
    const int fd = static_cast<int>(handle_);
    if (fd < 0) {
        return PipeIo::failed;
    }
    size_t written = 0;
    while (written < size) {
        if (cancel_.raised()) {
            return PipeIo::cancelled;
        }
        // MSG_NOSIGNAL: a bridge that went away must not raise SIGPIPE in the game.
        const ssize_t sent = ::send(fd, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += static_cast<size_t>(sent);
            continue;
        }
        // send returning 0 for a non-empty rest is taken as a closed peer.
        if (sent == 0) {
            return PipeIo::closed;
        }
        const int code = errno;
        if (code == EINTR) {
            continue;
        }
        if (code != EAGAIN && code != EWOULDBLOCK) {
            return peer_gone(code) ? PipeIo::closed : PipeIo::failed;
        }
        // The socket's buffer is full: wait for room, the deadline or the signal, then send again.
        const Wait wait = wait_for(fd, POLLOUT, cancel_, deadline);
        if (wait != Wait::ready) {
            return from_wait(wait);
        }
    }
    return PipeIo::done;
}

PipeIo HostedPipe::read_exact(uint8_t* data, size_t size, Deadline deadline) {
    const int fd = static_cast<int>(handle_);
    if (fd < 0) {
        return PipeIo::failed;
    }
    size_t done = 0;
    while (done < size) {
        if (cancel_.raised()) {
            return PipeIo::cancelled;
        }
        // MSG_DONTWAIT keeps each recv from blocking; when nothing is there, the wait below
        // watches the deadline and the signal instead.
        const ssize_t got = ::recv(fd, data + done, size - done, MSG_DONTWAIT);
        if (got > 0) {
            done += static_cast<size_t>(got);
            continue;
        }
        // recv returning 0 is an orderly shutdown by the bridge.
        if (got == 0) {
            return PipeIo::closed;
        }
        const int code = errno;
        if (code == EINTR) {
            continue;
        }
        if (code != EAGAIN && code != EWOULDBLOCK) {
            return peer_gone(code) ? PipeIo::closed : PipeIo::failed;
        }
        const Wait wait = wait_for(fd, POLLIN, cancel_, deadline);
        if (wait != Wait::ready) {
            return from_wait(wait);
        }
    }
    return PipeIo::done;
}

PipeIo HostedPipe::read_waiting(uint8_t* data, size_t capacity, size_t& got) {
    got = 0;
    const int fd = static_cast<int>(handle_);
    if (fd < 0) {
        return PipeIo::failed;
    }
    // A zero-length recv would return 0 and look like a shutdown, so this is answered without a
    // call.
    if (capacity == 0) {
        return PipeIo::done;
    }
    for (;;) {
        // One non-blocking recv; got may be less than capacity.
        const ssize_t result = ::recv(fd, data, capacity, MSG_DONTWAIT);
        if (result > 0) {
            got = static_cast<size_t>(result);
            return PipeIo::done;
        }
        if (result == 0) {
            return PipeIo::closed;
        }
        const int code = errno;
        if (code == EINTR) {
            continue;
        }
        // Nothing buffered is not an error: the result is done with got 0.
        if (code == EAGAIN || code == EWOULDBLOCK) {
            return PipeIo::done;
        }
        return peer_gone(code) ? PipeIo::closed : PipeIo::failed;
    }
}

}  // namespace zeq::hostbridge
