#include "desktop/posix_socket_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "desktop/desktop_frame.h"
#include "platform/pipe_client.h"

namespace zeq::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Pause between connection attempts while the desktop has not created its
// socket yet (or its backlog is full).
constexpr int kConnectRetryPauseMs = 20;
// Longer connect limits are cut to this so the deadline arithmetic cannot overflow.
constexpr int64_t kMaxConnectTimeoutMs = int64_t{365} * 24 * 3600 * 1000;

// strerror_r comes in two flavours (GNU returns the text, XSI fills the buffer).
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* strerror_text(const char* result, const char*) { return result; }

std::string system_text(int code) {
    char buffer[256] = {};
    const char* text = strerror_text(strerror_r(code, buffer, sizeof buffer), buffer);
    return text != nullptr ? std::string(text) : std::string();
}

// A failed system call: the context, then ": " and the system's text for `code`.
SdkError bridge_error(const std::string& context, int code) {
    const std::string text = system_text(code);
    return make_sdk_error(error_codes::kDesktopSessionBridgeError, text.empty() ? context : context + ": " + text,
                          error_categories::kChannel);
}

// Errors that mean the desktop has gone away rather than that something broke.
bool peer_gone(int code) { return code == ECONNRESET || code == EPIPE || code == ENOTCONN; }

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

}  // namespace

PosixSocketTransport::PosixSocketTransport(int io_wait_ms) : io_wait_ms_(io_wait_ms) {
    if (!cancel_.usable()) {
        cancel_errno_ = errno;  // reported by `connect`
    }
    // Without it the transport still works; its idle waits just run their course.
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

PosixSocketTransport::~PosixSocketTransport() {
    cancel();
    close_socket();
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

void PosixSocketTransport::cancel() { cancel_.raise(); }

void PosixSocketTransport::wake() {
    // Non-blocking like `cancel`; several wakes before a wait add up to one.
    if (wake_fd_ >= 0) {
        ::eventfd_write(wake_fd_, 1);
    }
}

void PosixSocketTransport::close() {
    cancel();
    close_socket();
}

void PosixSocketTransport::close_socket() {
    if (socket_fd_ >= 0) {
        ::close(socket_fd_);
        socket_fd_ = -1;
    }
}

PosixSocketTransport::WaitOutcome PosixSocketTransport::wait(int fd, short events, int timeout_ms,
                                                             bool wakeable) const {
    const bool limited = timeout_ms >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
    // poll skips a negative fd. Cancellation is looked at first, then the
    // socket: when bytes and a wake are both there, the bytes are read and
    // the wake stays pending for the next idle wait.
    pollfd fds[3] = {
        {static_cast<int>(cancel_.native()), POLLIN, 0}, {fd, events, 0}, {wakeable ? wake_fd_ : -1, POLLIN, 0}};
    for (;;) {
        const int result = ::poll(fds, 3, limited ? remaining_ms(deadline) : -1);
        if (result < 0) {
            if (errno == EINTR) {
                continue;  // a signal is no reason to stop waiting
            }
            return WaitOutcome::failed;
        }
        if (fds[0].revents != 0) {
            return WaitOutcome::cancelled;
        }
        if (fds[1].revents != 0) {
            // Errors and hang-ups count as ready: the next call reports them.
            return (fds[1].revents & POLLNVAL) != 0 ? WaitOutcome::failed : WaitOutcome::ready;
        }
        if (fds[2].revents != 0) {
            eventfd_t count = 0;
            ::eventfd_read(wake_fd_, &count);  // used up: the next wait runs its course
            return WaitOutcome::woken;
        }
        if (limited && remaining_ms(deadline) == 0) {
            return WaitOutcome::timed_out;
        }
    }
}

bool PosixSocketTransport::connect(const std::string& endpoint, int64_t timeout_ms, SdkError& error) {
    close_socket();
    if (!cancel_.usable()) {
        error = bridge_error("Could not create named-pipe cancellation event", cancel_errno_);
        return false;
    }
    cancel_.clear();  // a cancellation before this attempt belongs to the previous one

    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kMaxConnectTimeoutMs));
    for (;;) {
        if (Clock::now() >= deadline) {
            error = make_channel_error("Timed out connecting to the desktop session pipe");
            return false;
        }
        if (cancel_.raised()) {
            return false;
        }
        bool retry = false;
        if (try_connect(endpoint, retry, error)) {
            return true;
        }
        if (!retry) {
            return false;
        }
        const int pause = std::min(kConnectRetryPauseMs, remaining_ms(deadline));
        if (wait(-1, 0, pause) == WaitOutcome::cancelled) {
            return false;
        }
    }
}

bool PosixSocketTransport::try_connect(const std::string& endpoint, bool& retry, SdkError& error) {
    const platform::PipeOpenResult opened = platform::open_pipe_client(endpoint, platform::PipeNameText::strict);
    const int code = static_cast<int>(opened.error_code);
    switch (opened.status) {
    case platform::PipeOpenStatus::opened:
        socket_fd_ = static_cast<int>(opened.handle);
        return true;
    case platform::PipeOpenStatus::missing:
    case platform::PipeOpenStatus::busy:
        // Missing (not created yet, or left over from a desktop that is
        // gone) and busy (backlog full) are worth another try.
        retry = true;
        return false;
    case platform::PipeOpenStatus::failed:
        break;
    case platform::PipeOpenStatus::unverified:
        error = bridge_error("Could not verify the owner of the desktop session pipe", code);
        return false;
    case platform::PipeOpenStatus::foreign:
        error = make_sdk_error(error_codes::kDesktopSessionBridgeError,
                               "Refused desktop session pipe: it is served by user id " + opened.server_user +
                                   ", not by this game's user id " + opened.own_user,
                               error_categories::kChannel);
        return false;
    }
    error = bridge_error("Could not open desktop session pipe", code);
    return false;
}

bool PosixSocketTransport::write_frame(const std::vector<uint8_t>& payload, SdkError& error) {
    if (socket_fd_ < 0) {
        error = bridge_error("Desktop session pipe is not connected", ENOTCONN);
        return false;
    }
    const std::vector<uint8_t> frame = encode_desktop_frame(payload);
    size_t written = 0;
    while (written < frame.size()) {
        // MSG_NOSIGNAL: a desktop that went away must not raise SIGPIPE in the game.
        const ssize_t sent =
            ::send(socket_fd_, frame.data() + written, frame.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += static_cast<size_t>(sent);
            continue;
        }
        if (sent == 0) {
            error = bridge_error("Desktop session pipe closed during write", EPIPE);
            return false;
        }
        const int code = errno;
        if (code == EINTR) {
            continue;
        }
        if (code != EAGAIN && code != EWOULDBLOCK) {
            error = bridge_error("Could not write desktop session pipe", code);
            return false;
        }
        // A cancellation ends a stalled write the same way as the time limit.
        if (wait(socket_fd_, POLLOUT, io_wait_ms_) != WaitOutcome::ready) {
            error = bridge_error("Timed out writing desktop session pipe", ETIMEDOUT);
            return false;
        }
    }
    return true;
}

DesktopReadResult PosixSocketTransport::read_frame(std::vector<uint8_t>& payload, int32_t idle_wait_ms,
                                                   SdkError& error) {
    if (socket_fd_ < 0) {
        return DesktopReadResult::closed;
    }
    bool waited = false;
    for (;;) {
        int available = 0;
        if (::ioctl(socket_fd_, FIONREAD, &available) != 0) {
            const int code = errno;
            if (peer_gone(code)) {
                return DesktopReadResult::closed;
            }
            error = bridge_error("Could not inspect desktop session pipe", code);
            return DesktopReadResult::failed;
        }
        if (available > 0) {
            break;
        }
        // Nothing buffered: an end of stream means the desktop closed its end.
        uint8_t probe = 0;
        const ssize_t peeked = ::recv(socket_fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0) {
            break;  // arrived just now
        }
        if (peeked == 0) {
            return DesktopReadResult::closed;
        }
        const int code = errno;
        if (peer_gone(code)) {
            return DesktopReadResult::closed;
        }
        if (code != EAGAIN && code != EWOULDBLOCK && code != EINTR) {
            error = bridge_error("Could not inspect desktop session pipe", code);
            return DesktopReadResult::failed;
        }
        if (waited) {
            return DesktopReadResult::no_data;
        }
        // The idle wait ends early when bytes arrive, so a frame is not
        // delayed by a whole wait, and when the owner wakes it.
        const WaitOutcome outcome = wait(socket_fd_, POLLIN, idle_wait_ms, true);
        if (outcome == WaitOutcome::cancelled) {
            return DesktopReadResult::closed;
        }
        if (outcome != WaitOutcome::ready) {
            return DesktopReadResult::no_data;
        }
        waited = true;
    }

    uint8_t header[kDesktopFrameHeaderBytes];
    DesktopReadResult result = read_exact(header, sizeof header, error);
    if (result != DesktopReadResult::frame) {
        return result;
    }
    uint32_t length = 0;
    if (!decode_desktop_frame_header(header, length, error)) {
        return DesktopReadResult::failed;
    }
    payload.assign(length, 0);
    return read_exact(payload.data(), payload.size(), error);
}

DesktopReadResult PosixSocketTransport::read_exact(uint8_t* data, size_t size, SdkError& error) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::recv(socket_fd_, data + done, size - done, MSG_DONTWAIT);
        if (got > 0) {
            done += static_cast<size_t>(got);
            continue;
        }
        if (got == 0) {
            return DesktopReadResult::closed;
        }
        const int code = errno;
        if (code == EINTR) {
            continue;
        }
        if (peer_gone(code)) {
            return DesktopReadResult::closed;
        }
        if (code != EAGAIN && code != EWOULDBLOCK) {
            error = bridge_error("Could not read desktop session pipe", code);
            return DesktopReadResult::failed;
        }
        switch (wait(socket_fd_, POLLIN, io_wait_ms_)) {
        case WaitOutcome::ready:
            break;
        case WaitOutcome::cancelled:
            return DesktopReadResult::closed;
        case WaitOutcome::timed_out:
        case WaitOutcome::woken:  // not asked for here
        case WaitOutcome::failed:
            error = bridge_error("Timed out reading desktop session pipe", ETIMEDOUT);
            return DesktopReadResult::failed;
        }
    }
    return DesktopReadResult::frame;
}

}  // namespace zeq::desktop
