#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/desktop_transport.h"
#include "desktop/sdk_error.h"
#include "platform/cancel_signal.h"

namespace zeq::desktop {

// The client end of the desktop's named pipe, opened for overlapped I/O.
// Every read or write request has its own event and waits at most 5000 ms,
// or until `cancel` raises the cancel signal. The idle wait of `read_frame`
// keeps a one-byte read pending, so it ends as soon as data arrives, and
// also watches a wake event that `wake` signals.
class WindowsNamedPipeTransport final : public DesktopTransport {
public:
    WindowsNamedPipeTransport();
    ~WindowsNamedPipeTransport() override;

    WindowsNamedPipeTransport(const WindowsNamedPipeTransport&) = delete;
    WindowsNamedPipeTransport& operator=(const WindowsNamedPipeTransport&) = delete;

    // `endpoint` may lack the \\.\pipe\ prefix; it is added when missing.
    bool connect(const std::string& endpoint, int64_t timeout_ms, SdkError& error) override;
    bool write_frame(const std::vector<uint8_t>& payload, SdkError& error) override;
    DesktopReadResult read_frame(std::vector<uint8_t>& payload, int32_t idle_wait_ms, SdkError& error) override;
    void cancel() override;
    void close() override;
    void wake() override;

private:
    // Waits up to `idle_wait_ms` for the first byte of a frame, a wake or a
    // cancellation. `frame` means the byte is in `first_byte`.
    DesktopReadResult wait_for_first_byte(int32_t idle_wait_ms, uint8_t& first_byte, SdkError& error);
    bool write_all(const uint8_t* data, size_t size, SdkError& error);
    DesktopReadResult read_exact(uint8_t* data, size_t size, SdkError& error);
    void close_pipe();
    // The cancel signal's event (a HANDLE), for the waits.
    void* cancel_event() const;

    // Win32 handles, kept as void* so that this header does not pull in
    // <windows.h>. The pipe handle is atomic because `cancel` reads it from
    // another thread while the worker opens and closes it.
    std::atomic<void*> pipe_;
    platform::CancelSignal cancel_;
    void* wake_event_;  // auto-reset: the idle wait it ends uses it up; null: cannot be woken
};

}  // namespace zeq::desktop
