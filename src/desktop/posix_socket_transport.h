#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/desktop_transport.h"
#include "desktop/sdk_error.h"
#include "platform/cancel_signal.h"

namespace zeq::desktop {

// How long one blocked read or write may stall before the transport gives up.
inline constexpr int kDesktopIoWaitMs = 5000;

// The desktop "pipe" on POSIX: the client end of a Unix domain stream socket
// carrying the same frames as the Windows named pipe. Every wait is a poll()
// that also watches the cancel signal, so `cancel` from any thread ends it at once;
// the idle wait of `read_frame` watches a second one that `wake` signals.
// A server run by another user is refused: under a shared folder such as /tmp
// anybody could otherwise pose as the desktop.
class PosixSocketTransport final : public DesktopTransport {
public:
    // `io_wait_ms` bounds each stalled read or write step.
    explicit PosixSocketTransport(int io_wait_ms = kDesktopIoWaitMs);
    ~PosixSocketTransport() override;

    PosixSocketTransport(const PosixSocketTransport&) = delete;
    PosixSocketTransport& operator=(const PosixSocketTransport&) = delete;

    bool connect(const std::string& endpoint, int64_t timeout_ms, SdkError& error) override;
    bool write_frame(const std::vector<uint8_t>& payload, SdkError& error) override;
    DesktopReadResult read_frame(std::vector<uint8_t>& payload, int32_t idle_wait_ms, SdkError& error) override;
    void cancel() override;
    void close() override;
    void wake() override;

private:
    enum class WaitOutcome { ready, cancelled, woken, timed_out, failed };

    // Waits for `events` on `fd` (a negative fd only pauses) or a
    // cancellation, for at most `timeout_ms` (negative: no limit). With
    // `wakeable`, a pending wake also ends it, and is used up.
    WaitOutcome wait(int fd, short events, int timeout_ms, bool wakeable = false) const;
    void close_socket();
    // One connection attempt; false with `retry` set when the server is
    // missing or busy, false with `error` filled on any other failure.
    bool try_connect(const std::string& endpoint, bool& retry, SdkError& error);
    DesktopReadResult read_exact(uint8_t* data, size_t size, SdkError& error);

    const int io_wait_ms_;
    int socket_fd_ = -1;
    platform::CancelSignal cancel_;
    int cancel_errno_ = 0;  // why the cancel signal could not be made
    int wake_fd_ = -1;      // eventfd; readable while a wake is pending (-1: cannot be woken)
};

}  // namespace zeq::desktop
