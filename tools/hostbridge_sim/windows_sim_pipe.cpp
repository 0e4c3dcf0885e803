/*
 * Implements the simulator's pipe streams and listener on Windows named pipes, with overlapped I/O
 * so that reads and accepts can give up after a timeout. listen creates the first instance of a
 * pipe name and refuses a name another process already serves. accept waits for a client on that
 * instance, hands the instance to a new PipeStream and creates a fresh instance for the next
 * client. A connect that is still pending survives between accept calls in the listener's own
 * OVERLAPPED storage and event, so close cancels and drains it before the handle goes. PipeStream
 * polls with PeekNamedPipe until bytes arrive, reads only what is available, and writes in bounded
 * chunks.
 */
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/pipe_names.h"
#include "hostbridge_sim/sim_pipe.h"

namespace zeq::hostbridge_sim {
namespace {

// Size of the in and out buffers requested for each pipe instance.
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// Sleep between two peeks in wait_readable; it bounds how late data or the deadline is noticed.
constexpr DWORD kPeekPauseMs = 5;

// Handles are stored as intptr_t; kInvalid is INVALID_HANDLE_VALUE in that form and marks a closed
// stream or listener.
HANDLE as_handle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }
const intptr_t kInvalid = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);

// The first call measures the UTF-16 length and the second converts. A size of 0 or below skips
// the conversion and gives an empty string.
std::wstring widen(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(size, 0)), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    }
    return wide;
}

// One overlapped request, waited for to its end.
bool transfer(HANDLE pipe, bool reading, uint8_t* data, DWORD size, DWORD& moved) {
    moved = 0;
    OVERLAPPED request{};
    request.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (request.hEvent == nullptr) {
        return false;
    }
    const BOOL started = reading ? ReadFile(pipe, data, size, nullptr, &request)
                                 : WriteFile(pipe, data, size, nullptr, &request);
    // ERROR_IO_PENDING is the normal answer of an overlapped call still in progress; any other
    // error fails without waiting.
    bool ok = started || GetLastError() == ERROR_IO_PENDING;
    if (ok) {
        // Blocks until the request ends. Moving zero bytes counts as failure, so read_exact and
        // write_all stop instead of looping on a pipe that moves nothing.
        ok = GetOverlappedResult(pipe, &request, &moved, TRUE) && moved > 0;
    }
    CloseHandle(request.hEvent);
    return ok;
}

}  // namespace

PipeStream::PipeStream(intptr_t handle) : handle_(handle) {}
PipeStream::~PipeStream() { close(); }

void PipeStream::close() {
    if (handle_ != kInvalid) {
        // Only CloseHandle: the client still reads what was written before
        // (DisconnectNamedPipe would drop it), and nothing here waits for a
        // client that never reads (FlushFileBuffers would).
        CloseHandle(as_handle(handle_));
        // Makes close idempotent; the destructor calls it again.
        handle_ = kInvalid;
    }
}

// Polls rather than waiting on an event, and a failed peek (the client is gone) maps to closed.
// The deadline is checked only after a peek, so a timeout of 0 still peeks once.
PipeStream::Status PipeStream::wait_readable(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        DWORD available = 0;
        if (handle_ == kInvalid || !PeekNamedPipe(as_handle(handle_), nullptr, 0, nullptr, &available, nullptr)) {
            return Status::closed;
        }
        if (available > 0) {
            return Status::ok;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return Status::timeout;
        }
        Sleep(kPeekPauseMs);
    }
}

// timeout_ms applies to each wait for more bytes, not to the whole read, so a slow trickle can
// take longer in total.
PipeStream::Status PipeStream::read_exact(uint8_t* data, size_t size, int timeout_ms) {
    size_t done = 0;
    while (done < size) {
        const Status ready = wait_readable(timeout_ms);
        if (ready != Status::ok) {
            return ready;
        }
        DWORD available = 0;
        PeekNamedPipe(as_handle(handle_), nullptr, 0, nullptr, &available, nullptr);
        DWORD moved = 0;
        // Asks for no more than the pipe already holds, so the read completes at once. For
        // example, 10 bytes wanted with 4 available reads 4 and loops. The max with 1 keeps the
        // chunk non-zero.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, std::max<DWORD>(available, 1)));
        if (!transfer(as_handle(handle_), true, data + done, chunk, moved)) {
            return Status::closed;
        }
        done += moved;
    }
    return Status::ok;
}

bool PipeStream::write_all(const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        DWORD moved = 0;
        // Each chunk is at most 0x10000000 bytes so its length fits a DWORD; a partial write just
        // advances done.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 0x10000000u));
        if (handle_ == kInvalid ||
            !transfer(as_handle(handle_), false, const_cast<uint8_t*>(data + done), chunk, moved)) {
            return false;
        }
        done += moved;
    }
    return true;
}

// One manual-reset event serves every pending connect. If it cannot be made, event_ stays 0 and
// accept returns nothing.
PipeListener::PipeListener() : handle_(kInvalid), event_(0) {
    event_ = reinterpret_cast<intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

PipeListener::~PipeListener() {
    close();
    if (event_ != 0) {
        CloseHandle(as_handle(event_));
    }
}

bool PipeListener::listen(const std::string& endpoint, std::string& error) {
    close();
    name_ = zeq::platform::windows_pipe_name(endpoint);
    const std::wstring wide = widen(name_);
    // A wait that succeeds or times out means an instance of that name already exists.
    // FILE_FLAG_FIRST_PIPE_INSTANCE below also fails creation if one appears in between.
    if (WaitNamedPipeW(wide.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT) {
        error = name_ + " is already being served by another process";
        return false;
    }
    const HANDLE pipe = CreateNamedPipeW(
        wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        error = "cannot create pipe " + name_ + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(pipe);
    return true;
}

// Returns nullptr both on timeout and on a failed connect; the caller simply calls again.
std::unique_ptr<PipeStream> PipeListener::accept(int timeout_ms) {
    static_assert(sizeof(OVERLAPPED) <= sizeof(overlapped_), "OVERLAPPED storage too small");
    if (handle_ == kInvalid || event_ == 0) {
        return nullptr;
    }
    OVERLAPPED* request = reinterpret_cast<OVERLAPPED*>(overlapped_);
    const HANDLE pipe = as_handle(handle_);
    bool connected = false;
    // A connect started by an earlier call is not restarted; its OVERLAPPED must stay in
    // overlapped_ until it completes.
    if (!pending_) {
        std::memset(overlapped_, 0, sizeof overlapped_);
        request->hEvent = as_handle(event_);
        ResetEvent(request->hEvent);
        if (ConnectNamedPipe(pipe, request)) {
            connected = true;
        } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
            connected = true;
        } else if (GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
        } else {
            DisconnectNamedPipe(pipe);  // a client that came and went
            return nullptr;
        }
    }
    if (pending_) {
        // A negative timeout becomes 0, a single check.
        if (WaitForSingleObject(request->hEvent, static_cast<DWORD>(std::max(timeout_ms, 0))) != WAIT_OBJECT_0) {
            return nullptr;  // still pending; the next call goes on waiting
        }
        pending_ = false;
        DWORD ignored = 0;
        if (!GetOverlappedResult(pipe, request, &ignored, FALSE)) {
            DisconnectNamedPipe(pipe);
            return nullptr;
        }
        connected = true;
    }
    if (!connected) {
        return nullptr;
    }
    // Hand this instance over and make the next one for the next client.
    auto stream = std::make_unique<PipeStream>(handle_);
    // No FILE_FLAG_FIRST_PIPE_INSTANCE here, since the handed-over instance still exists under the
    // same name.
    const HANDLE next = CreateNamedPipeW(
        widen(name_).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, nullptr);
    handle_ = reinterpret_cast<intptr_t>(next);
    return stream;
}

void PipeListener::close() {
    if (handle_ != kInvalid) {
        // A pending connect still refers to overlapped_ and the event, so it is cancelled and
        // waited out before the handle is closed.
        if (pending_) {
            OVERLAPPED* request = reinterpret_cast<OVERLAPPED*>(overlapped_);
            CancelIoEx(as_handle(handle_), request);
            DWORD ignored = 0;
            GetOverlappedResult(as_handle(handle_), request, &ignored, TRUE);
            pending_ = false;
        }
        CloseHandle(as_handle(handle_));
        handle_ = kInvalid;
    }
}

}  // namespace zeq::hostbridge_sim
