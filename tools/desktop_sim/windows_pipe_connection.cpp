/*
 * Adapts one connected overlapped pipe instance to the SimConnection read and write calls. Each
 * wait covers both the I/O event and the shared stop event, so a stop wakes a blocked read or
 * write. Only one ReadFile at a time fills read_buffer_. read_some then hands its bytes out in
 * pieces no larger than the caller's capacity, and issues a new ReadFile only once the buffer is
 * drained. A read that times out stays pending in read_overlapped_, is collected by the next
 * read_some, and is cancelled by the destructor before the pipe closes.
 */
#include "desktop_sim/windows_pipe_connection.h"

#include <algorithm>
#include <cstring>

namespace zeq::desktop_sim {
namespace {

// Size of read_buffer_ and of every ReadFile request, so one completed read never holds more than
// this.
constexpr DWORD kReadChunk = 64 * 1024;

}  // namespace

// Both events are manual-reset and start unset; a failed CreateEventW leaves a null handle, which
// read_some reports as closed.
WindowsPipeConnection::WindowsPipeConnection(HANDLE pipe, HANDLE stop_event)
    : pipe_(pipe),
      stop_event_(stop_event),
      read_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      write_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      read_buffer_(kReadChunk) {}

WindowsPipeConnection::~WindowsPipeConnection() {
    // A pending ReadFile still writes into read_buffer_ and read_overlapped_, so it must end
    // before those members are destroyed.
    cancel_pending_read();
    CloseHandle(pipe_);
    if (read_event_ != nullptr) CloseHandle(read_event_);
    if (write_event_ != nullptr) CloseHandle(write_event_);
}

void WindowsPipeConnection::cancel_pending_read() {
    if (!read_pending_) {
        return;
    }
    CancelIoEx(pipe_, &read_overlapped_);
    DWORD ignored = 0;
    // Waiting with TRUE blocks until the cancelled read has really completed, so the kernel no
    // longer touches the buffer afterwards.
    GetOverlappedResult(pipe_, &read_overlapped_, &ignored, TRUE);
    read_pending_ = false;
}

SimConnection::ReadStatus WindowsPipeConnection::read_some(uint8_t* out, size_t capacity,
                                                           size_t& got, int32_t timeout_ms) {
    got = 0;
    if (read_event_ == nullptr || write_event_ == nullptr) {
        return ReadStatus::closed;
    }
    // Leftover bytes from an earlier read are handed out first, without touching the pipe.
    if (buffered_ > 0) {
        return take_buffered(out, capacity, got);
    }
    if (!read_pending_) {
        read_overlapped_ = OVERLAPPED{};
        read_overlapped_.hEvent = read_event_;
        // Reset before ReadFile so that a signal left from the previous completion cannot make the
        // wait below return at once.
        ResetEvent(read_event_);
        // A true result means the read finished at once; the event is signalled then too, so the
        // same wait-and-collect path handles both cases.
        if (!ReadFile(pipe_, read_buffer_.data(), kReadChunk, nullptr, &read_overlapped_)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                return ReadStatus::closed;
            }
        }
        read_pending_ = true;
    }

    HANDLE waits[2] = {read_event_, stop_event_};
    // A timeout_ms of -1 casts to INFINITE. On timeout or stop, read_pending_ stays true, so the
    // next call waits on this same read instead of issuing another.
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(timeout_ms));
    if (woke == WAIT_TIMEOUT) {
        return ReadStatus::timeout;
    }
    if (woke == WAIT_OBJECT_0 + 1) {
        return ReadStatus::stopped;
    }
    if (woke != WAIT_OBJECT_0) {
        return ReadStatus::closed;
    }
    DWORD transferred = 0;
    const BOOL ok = GetOverlappedResult(pipe_, &read_overlapped_, &transferred, FALSE);
    read_pending_ = false;
    if (!ok) {
        return ReadStatus::closed;  // broken pipe, or any other failure of this instance
    }
    // A zero-byte completion has nothing to hand out and is reported as timeout, so the caller
    // simply reads again.
    if (transferred == 0) {
        return ReadStatus::timeout;
    }
    buffered_ = transferred;
    offset_ = 0;
    return take_buffered(out, capacity, got);
}

SimConnection::ReadStatus WindowsPipeConnection::take_buffered(uint8_t* out, size_t capacity,
                                                               size_t& got) {
    // Example: 10 buffered bytes and capacity 4 give got 4, offset_ 4 and buffered_ 6; the next
    // calls give 4, then 2. Capacity 0 consumes nothing.
    got = std::min(buffered_, capacity);
    if (got == 0) {
        return ReadStatus::timeout;
    }
    std::memcpy(out, read_buffer_.data() + offset_, got);
    offset_ += got;
    buffered_ -= got;
    return ReadStatus::data;
}

bool WindowsPipeConnection::write_all(const uint8_t* data, size_t size) {
    if (write_event_ == nullptr) {
        return false;
    }
    size_t sent = 0;
    while (sent < size) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = write_event_;
        ResetEvent(write_event_);
        // Each WriteFile sends at most 1 MiB, which also keeps the count within a DWORD.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - sent, 1u << 20));
        if (!WriteFile(pipe_, data + sent, chunk, nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        HANDLE waits[2] = {write_event_, stop_event_};
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        DWORD written = 0;
        if (woke != WAIT_OBJECT_0) {
            // On a stop or a failed wait, the write is cancelled and waited out, because
            // `overlapped` lives in this stack frame.
            CancelIoEx(pipe_, &overlapped);
            GetOverlappedResult(pipe_, &overlapped, &written, TRUE);
            return false;
        }
        // A zero-byte write counts as failure, so the loop cannot spin without progress.
        if (!GetOverlappedResult(pipe_, &overlapped, &written, FALSE) || written == 0) {
            return false;
        }
        sent += written;
    }
    return true;
}

}  // namespace zeq::desktop_sim
