#include "desktop/windows_named_pipe_transport.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "desktop/desktop_frame.h"
#include "platform/pipe_client.h"
#include "platform/windows_owned_handle.h"
#include "platform/windows_pipe_client.h"
#include "desktop/windows_text.h"

namespace zeq::desktop {
namespace {

constexpr DWORD kIoWaitMs = 5000;
constexpr int kPipeBusyWaitMs = 50;
// The largest single ReadFile/WriteFile request.
constexpr size_t kMaxRequestBytes = 0xFFFFFFFFu;
// Connect limits beyond a year are treated as a year, which keeps the
// deadline arithmetic far from overflow.
constexpr int64_t kMaxConnectWaitMs = 365LL * 24 * 60 * 60 * 1000;

HANDLE to_handle(void* handle) { return static_cast<HANDLE>(handle); }

SdkError bridge_error(const char* context, DWORD code) {
    std::string message = context;
    const std::string system_text = windows_system_message(code);
    if (!system_text.empty()) {
        message += ": ";
        message += system_text;
    }
    return make_sdk_error(error_codes::kDesktopSessionBridgeError, std::move(message), error_categories::kChannel);
}

// Codes that mean the desktop went away or our own request was aborted.
bool means_pipe_gone(DWORD code) {
    return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_OPERATION_ABORTED;
}

// How the wait for one overlapped request ended.
enum class RequestWait { completed, cancelled, timed_out };

// Waits for `request` or the cancel event for at most kIoWaitMs. Unless the
// request itself completed, it is aborted and waited for, so that the
// OVERLAPPED and the buffer are no longer in use when this returns.
RequestWait wait_for_request(HANDLE pipe, OVERLAPPED& request, HANDLE cancel_event) {
    const HANDLE waits[2] = {request.hEvent, cancel_event};
    const DWORD outcome = WaitForMultipleObjects(2, waits, FALSE, kIoWaitMs);
    if (outcome == WAIT_OBJECT_0) {
        return RequestWait::completed;
    }
    CancelIoEx(pipe, &request);
    WaitForSingleObject(request.hEvent, INFINITE);
    return outcome == WAIT_OBJECT_0 + 1 ? RequestWait::cancelled : RequestWait::timed_out;
}

}  // namespace

WindowsNamedPipeTransport::WindowsNamedPipeTransport()
    : pipe_(INVALID_HANDLE_VALUE), wake_event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

WindowsNamedPipeTransport::~WindowsNamedPipeTransport() {
    cancel();
    close_pipe();
    if (wake_event_ != nullptr) {
        CloseHandle(to_handle(wake_event_));
    }
}

void* WindowsNamedPipeTransport::cancel_event() const { return reinterpret_cast<void*>(cancel_.native()); }

void WindowsNamedPipeTransport::close_pipe() {
    const HANDLE pipe = to_handle(pipe_.exchange(INVALID_HANDLE_VALUE));
    if (pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(pipe);
    }
}

bool WindowsNamedPipeTransport::connect(const std::string& endpoint, int64_t timeout_ms, SdkError& error) {
    close_pipe();
    if (!cancel_.usable()) {
        error = bridge_error("Could not create named-pipe cancellation event", GetLastError());
        return false;
    }
    // A cancellation before this attempt belongs to the previous one.
    cancel_.clear();

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::clamp<int64_t>(timeout_ms, 0, kMaxConnectWaitMs));
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            error = make_channel_error("Timed out connecting to the desktop session pipe");
            return false;
        }
        if (cancel_.raised()) {
            return false;
        }
        // Kept only when the desktop serving it runs as the game's user: a
        // pipe name can be taken by anyone first, and whoever serves it
        // reads the attach request.
        const platform::PipeOpenResult opened = platform::open_pipe_client(endpoint, platform::PipeNameText::strict);
        const DWORD code = static_cast<DWORD>(opened.error_code);
        switch (opened.status) {
        case platform::PipeOpenStatus::opened:
            break;
        case platform::PipeOpenStatus::missing:
        case platform::PipeOpenStatus::busy:
            // Returns at once when no such pipe exists; the deadline ends the loop.
            platform::wait_for_pipe_instance(endpoint, platform::PipeNameText::strict, kPipeBusyWaitMs);
            continue;
        case platform::PipeOpenStatus::failed:
            error = bridge_error("Could not open desktop session pipe", code);
            return false;
        case platform::PipeOpenStatus::foreign:
            error = make_sdk_error(error_codes::kDesktopSessionBridgeError,
                                   "Refused desktop session pipe: it is served by user id " + opened.server_user +
                                       ", not by this game's user id " + opened.own_user,
                                   error_categories::kChannel);
            return false;
        case platform::PipeOpenStatus::unverified:
            error = bridge_error("Could not verify the owner of the desktop session pipe", code);
            return false;
        }
        const HANDLE pipe = reinterpret_cast<HANDLE>(opened.handle);
        DWORD mode = PIPE_READMODE_BYTE;
        if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
            const DWORD failure = GetLastError();
            CloseHandle(pipe);
            error = bridge_error("Could not configure desktop session pipe", failure);
            return false;
        }
        pipe_.store(pipe);
        return true;
    }
}

bool WindowsNamedPipeTransport::write_frame(const std::vector<uint8_t>& payload, SdkError& error) {
    if (to_handle(pipe_.load()) == INVALID_HANDLE_VALUE) {
        error = bridge_error("Desktop session pipe is not connected", ERROR_PIPE_NOT_CONNECTED);
        return false;
    }
    const std::vector<uint8_t> frame = encode_desktop_frame(payload);
    return write_all(frame.data(), frame.size(), error);
}

bool WindowsNamedPipeTransport::write_all(const uint8_t* data, size_t size, SdkError& error) {
    const HANDLE pipe = to_handle(pipe_.load());
    size_t written = 0;
    while (written < size) {
        platform::OwnedHandle event = platform::make_request_event();
        if (event.get() == nullptr) {
            error = bridge_error("Could not create named-pipe write event", GetLastError());
            return false;
        }
        OVERLAPPED request{};
        request.hEvent = event.get();
        const DWORD chunk = static_cast<DWORD>(std::min(size - written, kMaxRequestBytes));
        if (!WriteFile(pipe, data + written, chunk, nullptr, &request)) {
            const DWORD code = GetLastError();
            if (code != ERROR_IO_PENDING) {
                error = bridge_error("Could not write desktop session pipe", code);
                return false;
            }
            // A cancellation cannot be told apart from a stall here: either
            // way the frame is incomplete and the connection is unusable.
            if (wait_for_request(pipe, request, cancel_event()) != RequestWait::completed) {
                error = bridge_error("Timed out writing desktop session pipe", ERROR_TIMEOUT);
                return false;
            }
        }
        DWORD transferred = 0;
        if (!GetOverlappedResult(pipe, &request, &transferred, FALSE)) {
            error = bridge_error("Could not finish writing desktop session pipe", GetLastError());
            return false;
        }
        if (transferred == 0) {
            error = bridge_error("Desktop session pipe closed during write", ERROR_BROKEN_PIPE);
            return false;
        }
        written += transferred;
    }
    return true;
}

DesktopReadResult WindowsNamedPipeTransport::read_frame(std::vector<uint8_t>& payload, int32_t idle_wait_ms,
                                                        SdkError& error) {
    const HANDLE pipe = to_handle(pipe_.load());
    if (pipe == INVALID_HANDLE_VALUE) {
        return DesktopReadResult::closed;
    }
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
        const DWORD code = GetLastError();
        if (means_pipe_gone(code)) {
            return DesktopReadResult::closed;
        }
        error = bridge_error("Could not inspect desktop session pipe", code);
        return DesktopReadResult::failed;
    }
    uint8_t header[kDesktopFrameHeaderBytes] = {};
    DesktopReadResult header_result = DesktopReadResult::frame;
    if (available > 0) {
        header_result = read_exact(header, sizeof header, error);
    } else if (idle_wait_ms <= 0) {
        return cancel_.raised() ? DesktopReadResult::closed : DesktopReadResult::no_data;
    } else {
        header_result = wait_for_first_byte(idle_wait_ms, header[0], error);
        if (header_result == DesktopReadResult::frame) {
            header_result = read_exact(header + 1, sizeof header - 1, error);
        }
    }
    if (header_result != DesktopReadResult::frame) {
        return header_result;
    }
    uint32_t length = 0;
    if (!decode_desktop_frame_header(header, length, error)) {
        return DesktopReadResult::failed;
    }
    payload.resize(length);
    return read_exact(payload.data(), payload.size(), error);
}

DesktopReadResult WindowsNamedPipeTransport::wait_for_first_byte(int32_t idle_wait_ms, uint8_t& first_byte,
                                                                 SdkError& error) {
    // PeekNamedPipe cannot be waited on, so a one-byte overlapped read stands
    // in for "data arrived": it completes with the frame's first byte. It is
    // never left pending past this call: a wait that ends another way cancels
    // it and waits for it, and a byte it read all the same is kept.
    const HANDLE pipe = to_handle(pipe_.load());
    platform::OwnedHandle event = platform::make_request_event();
    if (event.get() == nullptr) {
        error = bridge_error("Could not create named-pipe read event", GetLastError());
        return DesktopReadResult::failed;
    }
    OVERLAPPED request{};
    request.hEvent = event.get();
    DWORD outcome = WAIT_OBJECT_0 + 1;  // the read's event: it completed at once
    if (!ReadFile(pipe, &first_byte, 1, nullptr, &request)) {
        const DWORD code = GetLastError();
        if (code != ERROR_IO_PENDING) {
            if (means_pipe_gone(code)) {
                return DesktopReadResult::closed;
            }
            error = bridge_error("Could not read desktop session pipe", code);
            return DesktopReadResult::failed;
        }
        // Cancellation first; then the read, so that a byte wins over a wake
        // and the wake is left for the next idle wait.
        HANDLE waits[3] = {cancel_event(), request.hEvent, to_handle(wake_event_)};
        const DWORD count = wake_event_ != nullptr ? 3 : 2;
        outcome = WaitForMultipleObjects(count, waits, FALSE, static_cast<DWORD>(idle_wait_ms));
        if (outcome != WAIT_OBJECT_0 + 1) {
            CancelIoEx(pipe, &request);
            WaitForSingleObject(request.hEvent, INFINITE);
        }
    }
    DWORD transferred = 0;
    const bool read = GetOverlappedResult(pipe, &request, &transferred, FALSE) != FALSE;
    const DWORD code = read ? ERROR_SUCCESS : GetLastError();
    if (outcome == WAIT_OBJECT_0) {
        return DesktopReadResult::closed;  // cancelled: whatever the read did no longer matters
    }
    if (read) {
        // Zero bytes: the desktop closed its end.
        return transferred == 1 ? DesktopReadResult::frame : DesktopReadResult::closed;
    }
    if (code == ERROR_OPERATION_ABORTED && outcome != WAIT_OBJECT_0 + 1) {
        return DesktopReadResult::no_data;  // our own abort after a wake or the idle time
    }
    if (means_pipe_gone(code)) {
        return DesktopReadResult::closed;
    }
    error = bridge_error("Could not finish reading desktop session pipe", code);
    return DesktopReadResult::failed;
}

DesktopReadResult WindowsNamedPipeTransport::read_exact(uint8_t* data, size_t size, SdkError& error) {
    const HANDLE pipe = to_handle(pipe_.load());
    size_t received = 0;
    while (received < size) {
        platform::OwnedHandle event = platform::make_request_event();
        if (event.get() == nullptr) {
            error = bridge_error("Could not create named-pipe read event", GetLastError());
            return DesktopReadResult::failed;
        }
        OVERLAPPED request{};
        request.hEvent = event.get();
        const DWORD chunk = static_cast<DWORD>(std::min(size - received, kMaxRequestBytes));
        if (!ReadFile(pipe, data + received, chunk, nullptr, &request)) {
            const DWORD code = GetLastError();
            if (code != ERROR_IO_PENDING) {
                if (means_pipe_gone(code)) {
                    return DesktopReadResult::closed;
                }
                error = bridge_error("Could not read desktop session pipe", code);
                return DesktopReadResult::failed;
            }
            switch (wait_for_request(pipe, request, cancel_event())) {
            case RequestWait::completed:
                break;
            case RequestWait::cancelled:
                return DesktopReadResult::closed;
            case RequestWait::timed_out:
                error = bridge_error("Timed out reading desktop session pipe", ERROR_TIMEOUT);
                return DesktopReadResult::failed;
            }
        }
        DWORD transferred = 0;
        if (!GetOverlappedResult(pipe, &request, &transferred, FALSE)) {
            const DWORD code = GetLastError();
            if (means_pipe_gone(code)) {
                return DesktopReadResult::closed;
            }
            error = bridge_error("Could not finish reading desktop session pipe", code);
            return DesktopReadResult::failed;
        }
        if (transferred == 0) {
            return DesktopReadResult::closed;
        }
        received += transferred;
    }
    return DesktopReadResult::frame;
}

void WindowsNamedPipeTransport::cancel() {
    cancel_.raise();
    // Without an OVERLAPPED this aborts every pending request on the handle,
    // whichever thread issued it. The handle itself is only ever closed by
    // the worker thread.
    const HANDLE pipe = to_handle(pipe_.load());
    if (pipe != INVALID_HANDLE_VALUE) {
        CancelIoEx(pipe, nullptr);
    }
}

void WindowsNamedPipeTransport::wake() {
    if (wake_event_ != nullptr) {
        SetEvent(to_handle(wake_event_));
    }
}

void WindowsNamedPipeTransport::close() {
    cancel();
    close_pipe();
}

}  // namespace zeq::desktop
