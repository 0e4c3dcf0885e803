#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/pipe_client.h"
#include "platform/windows_owned_handle.h"
#include "platform/windows_pipe_client.h"
#include "hostbridge/hosted_pipe.h"
#include "hostbridge/session_endpoint.h"

namespace zeq::hostbridge {
namespace {

constexpr int kBusyRetryWaitMs = 50;
constexpr auto kBusyRetryLimit = std::chrono::seconds(5);
constexpr size_t kMaxRequestBytes = 0x7FFFFFFFu;
// A hosted pipe name that is not valid UTF-8 still opens the pipe its valid
// parts name, with U+FFFD where the invalid bytes were.
constexpr platform::PipeNameText kNameText = platform::PipeNameText::lenient;

HANDLE as_handle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }
const intptr_t kInvalid = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);

DWORD wait_ms(Deadline deadline) {
    if (deadline == Deadline::max()) {
        return INFINITE;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<int64_t>(left + 1, 0, 0x7FFFFFFF));
}

bool means_gone(DWORD code) {
    return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

// One ReadFile or WriteFile on the overlapped handle, waited for until it
// completes, the deadline passes or the signal is raised. Unless it
// completed, the request is aborted and reaped before returning, so the
// buffer and the OVERLAPPED are free again.
PipeIo one_request(HANDLE pipe, bool reading, uint8_t* data, DWORD size, HANDLE cancel, Deadline deadline,
                   DWORD& moved) {
    moved = 0;
    zeq::platform::OwnedHandle event = zeq::platform::make_request_event();
    if (event.get() == nullptr) {
        return PipeIo::failed;
    }
    OVERLAPPED request{};
    request.hEvent = event.get();
    const BOOL started =
        reading ? ReadFile(pipe, data, size, nullptr, &request) : WriteFile(pipe, data, size, nullptr, &request);
    if (!started) {
        const DWORD code = GetLastError();
        if (code != ERROR_IO_PENDING) {
            return means_gone(code) ? PipeIo::closed : PipeIo::failed;
        }
        const HANDLE waits[2] = {request.hEvent, cancel};
        const DWORD outcome = WaitForMultipleObjects(2, waits, FALSE, wait_ms(deadline));
        if (outcome != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &request);
            DWORD ignored = 0;
            GetOverlappedResult(pipe, &request, &ignored, TRUE);
            if (outcome == WAIT_OBJECT_0 + 1) {
                return PipeIo::cancelled;
            }
            return outcome == WAIT_TIMEOUT ? PipeIo::timed_out : PipeIo::failed;
        }
    }
    if (!GetOverlappedResult(pipe, &request, &moved, FALSE)) {
        return means_gone(GetLastError()) ? PipeIo::closed : PipeIo::failed;
    }
    return moved == 0 ? PipeIo::closed : PipeIo::done;
}

PipeIo transfer_all(HANDLE pipe, bool reading, uint8_t* data, size_t size, const platform::CancelSignal& cancel,
                    Deadline deadline) {
    if (pipe == INVALID_HANDLE_VALUE) {
        return PipeIo::failed;
    }
    if (!cancel.usable()) {
        return PipeIo::cancelled;
    }
    size_t done = 0;
    while (done < size) {
        if (cancel.raised()) {
            return PipeIo::cancelled;
        }
        DWORD moved = 0;
        const DWORD chunk = static_cast<DWORD>(std::min(size - done, kMaxRequestBytes));
        const PipeIo result =
            one_request(pipe, reading, data + done, chunk, as_handle(cancel.native()), deadline, moved);
        if (result != PipeIo::done) {
            return result;
        }
        done += moved;
    }
    return PipeIo::done;
}

}  // namespace

// Only a pipe of this machine's own pipe namespace: no step may lead the
// system's name resolution elsewhere.
bool session_endpoint_allowed(const std::string& session_endpoint, const std::string&) {
    return is_local_pipe_name(session_endpoint);
}

HostedPipe::HostedPipe(const platform::CancelSignal& cancel) : cancel_(cancel), handle_(kInvalid) {}

HostedPipe::~HostedPipe() { close(); }

bool HostedPipe::is_open() const { return handle_ != kInvalid; }

void HostedPipe::close() {
    if (handle_ != kInvalid) {
        CloseHandle(as_handle(handle_));
        handle_ = kInvalid;
    }
}

std::function<void()> HostedPipe::release_for_closing() {
    if (handle_ == kInvalid) {
        return {};
    }
    const HANDLE pipe = as_handle(handle_);
    handle_ = kInvalid;
    std::shared_ptr<void> open(nullptr, [pipe](void*) { CloseHandle(pipe); });
    return [open]() mutable { open.reset(); };
}

PipeOpen HostedPipe::open(const std::string& endpoint) {
    close();
    const Deadline give_up = Clock::now() + kBusyRetryLimit;
    for (;;) {
        if (cancel_.raised()) {
            return PipeOpen::cancelled;
        }
        // The same owner check as the desktop pipe: a pipe served by another
        // user is never talked to, since it could be an impostor collecting
        // the ticket and the secrets.
        const platform::PipeOpenResult opened = platform::open_pipe_client(endpoint, kNameText);
        if (opened.status == platform::PipeOpenStatus::opened) {
            const HANDLE pipe = as_handle(opened.handle);
            DWORD mode = PIPE_READMODE_BYTE;
            SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);  // byte mode is the default anyway
            handle_ = opened.handle;
            return PipeOpen::opened;
        }
        // Only a busy pipe is worth waiting for; a missing one fails at once.
        if (opened.status != platform::PipeOpenStatus::busy || Clock::now() >= give_up) {
            return PipeOpen::failed;
        }
        platform::wait_for_pipe_instance(endpoint, kNameText, kBusyRetryWaitMs);
    }
}

PipeIo HostedPipe::write_all(const uint8_t* data, size_t size, Deadline deadline) {
    return transfer_all(as_handle(handle_), false, const_cast<uint8_t*>(data), size, cancel_, deadline);
}

PipeIo HostedPipe::read_exact(uint8_t* data, size_t size, Deadline deadline) {
    return transfer_all(as_handle(handle_), true, data, size, cancel_, deadline);
}

PipeIo HostedPipe::read_waiting(uint8_t* data, size_t capacity, size_t& got) {
    got = 0;
    const HANDLE pipe = as_handle(handle_);
    if (pipe == INVALID_HANDLE_VALUE) {
        return PipeIo::failed;
    }
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
        return PipeIo::closed;
    }
    const size_t take = std::min<size_t>(available, capacity);
    if (take == 0) {
        return PipeIo::done;
    }
    // The bytes are there already, so this completes at once; the bound only
    // guards against a system that would still make it wait.
    DWORD moved = 0;
    const PipeIo result = one_request(pipe, true, data, static_cast<DWORD>(take), as_handle(cancel_.native()),
                                      Clock::now() + std::chrono::seconds(1), moved);
    got = moved;
    return result;
}

}  // namespace zeq::hostbridge
