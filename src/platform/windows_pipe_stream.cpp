/*
 * Serves one connected overlapped named-pipe instance as a PipeStream. wait_readable starts at
 * most one ReadFile into a single buffer and keeps it pending across timeouts. On completion it
 * records buffered and offset, and read_some drains them before any new read is issued. Writes go
 * out in chunks, each waiting without limit for completion or the stop. Every wait also watches
 * the optional CancelSignal's event.
 */
#include <algorithm>
#include <cstring>

#include "platform/windows_pipe_server_state.h"

namespace zeq::platform {
namespace {

constexpr DWORD kReadChunk = 64 * 1024;
constexpr size_t kMaxWriteBytes = 1u << 20;

// A negative timeout means waiting without limit.
DWORD wait_ms(int timeout_ms) { return timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms); }

// Waits for `request_event` or the stop signal; WAIT_OBJECT_0 + 1 is the stop.
DWORD wait_with_stop(HANDLE request_event, const CancelSignal* stop, DWORD timeout_ms) {
    if (stop == nullptr) {
        return WaitForSingleObject(request_event, timeout_ms);
    }
    const HANDLE waits[2] = {request_event, reinterpret_cast<HANDLE>(stop->native())};
    return WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
}

}  // namespace

PipeStream::PipeStream(std::unique_ptr<State> state, const CancelSignal* stop) : state_(std::move(state)), stop_(stop) {
    // wait_readable always asks ReadFile for kReadChunk bytes, so the buffer must be that big
    // before the first read.
    state_->read_buffer.resize(kReadChunk);
}

PipeStream::~PipeStream() { close(); }

void PipeStream::close() {
    State& s = *state_;
    if (s.pipe == INVALID_HANDLE_VALUE) {
        return;
    }
    if (s.read_pending) {
        // The pending read writes into read_buffer and read_request inside State, so it is
        // cancelled and waited out before the handle goes.
        CancelIoEx(s.pipe, &s.read_request);
        DWORD ignored = 0;
        GetOverlappedResult(s.pipe, &s.read_request, &ignored, TRUE);
        s.read_pending = false;
    }
    // Only CloseHandle: the client still reads what was written before
    // (DisconnectNamedPipe would drop it), and nothing here waits for a
    // client that never reads (FlushFileBuffers would).
    CloseHandle(s.pipe);
    s.pipe = INVALID_HANDLE_VALUE;
}

PipeStream::Status PipeStream::wait_readable(int timeout_ms) {
    State& s = *state_;
    if (s.pipe == INVALID_HANDLE_VALUE || s.read_event.get() == nullptr) {
        return Status::closed;
    }
    // Bytes left from the last read are served first; no new ReadFile starts until buffered
    // reaches zero.
    if (s.buffered > 0) {
        return Status::ok;
    }
    if (!s.read_pending) {
        s.read_request = OVERLAPPED{};
        s.read_request.hEvent = s.read_event.get();
        ResetEvent(s.read_event.get());
        if (!ReadFile(s.pipe, s.read_buffer.data(), kReadChunk, nullptr, &s.read_request) &&
            GetLastError() != ERROR_IO_PENDING) {
            return Status::closed;
        }
        s.read_pending = true;
    }
    const DWORD woke = wait_with_stop(s.read_event.get(), stop_, wait_ms(timeout_ms));
    // On timeout or stop the read stays pending, and the next call waits on the same request
    // instead of starting another.
    if (woke == WAIT_TIMEOUT) {
        return Status::timeout;
    }
    if (woke == WAIT_OBJECT_0 + 1) {
        return Status::stopped;
    }
    if (woke != WAIT_OBJECT_0) {
        return Status::closed;
    }
    DWORD transferred = 0;
    const BOOL ok = GetOverlappedResult(s.pipe, &s.read_request, &transferred, FALSE);
    s.read_pending = false;
    if (!ok) {
        return Status::closed;  // broken pipe, or any other failure of this instance
    }
    // A read that completes with no bytes is reported as a timeout, so callers simply try again.
    if (transferred == 0) {
        return Status::timeout;
    }
    s.buffered = transferred;
    s.offset = 0;
    return Status::ok;
}

PipeStream::Status PipeStream::read_some(uint8_t* data, size_t capacity, size_t& got, int timeout_ms) {
    got = 0;
    const Status ready = wait_readable(timeout_ms);
    if (ready != Status::ok) {
        return ready;
    }
    State& s = *state_;
    // Hands out at most what is buffered: with 100 bytes buffered and a capacity of 30, got is 30
    // and offset moves to 30, leaving 70 for the next call.
    got = std::min(s.buffered, capacity);
    if (got == 0) {
        return Status::timeout;
    }
    std::memcpy(data, s.read_buffer.data() + s.offset, got);
    s.offset += got;
    s.buffered -= got;
    return Status::ok;
}

PipeStream::Status PipeStream::read_exact(uint8_t* data, size_t size, int timeout_ms) {
    size_t done = 0;
    while (done < size) {
        size_t got = 0;
        const Status status = read_some(data + done, size - done, got, timeout_ms);
        if (status != Status::ok) {
            return status;
        }
        done += got;
    }
    return Status::ok;
}

bool PipeStream::write_all(const uint8_t* data, size_t size) {
    State& s = *state_;
    if (s.pipe == INVALID_HANDLE_VALUE || s.write_event.get() == nullptr) {
        return false;
    }
    size_t sent = 0;
    while (sent < size) {
        OVERLAPPED request{};
        request.hEvent = s.write_event.get();
        ResetEvent(s.write_event.get());
        // The cap keeps each chunk small enough for the DWORD byte count whatever size_t holds.
        const DWORD chunk = static_cast<DWORD>(std::min(size - sent, kMaxWriteBytes));
        if (!WriteFile(s.pipe, data + sent, chunk, nullptr, &request) && GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        const DWORD woke = wait_with_stop(s.write_event.get(), stop_, INFINITE);
        DWORD written = 0;
        if (woke != WAIT_OBJECT_0) {
            // On a stop or a failed wait the write is cancelled and waited out, because request
            // lives in this stack frame and must not be written after return.
            CancelIoEx(s.pipe, &request);
            GetOverlappedResult(s.pipe, &request, &written, TRUE);
            return false;
        }
        if (!GetOverlappedResult(s.pipe, &request, &written, FALSE) || written == 0) {
            return false;
        }
        sent += written;
    }
    return true;
}

}  // namespace zeq::platform
