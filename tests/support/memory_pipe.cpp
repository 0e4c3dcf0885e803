/*
 * Carries desktop frames between the two ends of an in-process connection. Each connection is two
 * shared byte streams, one per direction, and each stream has its own mutex, condition variable
 * and closed flag. MemoryPipeNetwork keeps a FIFO of server ends for each listening endpoint:
 * try_connect fills it and accept drains it. A MemoryPipeEnd writes into one stream and reads
 * whole frames from the other, and closing either end marks both streams closed.
 * MemoryDesktopTransport wraps the client end with connect retries, an idle wait that wake and
 * cancel can cut short, and exact reads of header then payload.
 */
#include "support/memory_pipe.h"

#include <algorithm>

#include "desktop/desktop_frame.h"

namespace zeq::desktop {
namespace {

// Bounds each read_exact wait once a frame has begun, so a peer that stalls mid-frame gives a
// failed read instead of a hang.
constexpr std::chrono::milliseconds kIoStepLimit{5000};

using Clock = std::chrono::steady_clock;

// Sets the flag under the stream's own lock and wakes every waiter, so readers blocked on bytes or
// on close re-check their predicate.
void close_stream(MemoryByteStream& stream) {
    std::lock_guard<std::mutex> lock(stream.mutex);
    stream.closed = true;
    stream.changed.notify_all();
}

SdkError bridge_error(const std::string& message) {
    return make_sdk_error(error_codes::kDesktopSessionBridgeError, message, error_categories::kChannel);
}

}  // namespace

// --- network -----------------------------------------------------------

std::shared_ptr<MemoryPipeNetwork> MemoryPipeNetwork::create() {
    return std::shared_ptr<MemoryPipeNetwork>(new MemoryPipeNetwork());
}

void MemoryPipeNetwork::listen(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] adds the endpoint if absent and leaves an existing entry untouched, with its
    // queued connections, so listening twice is harmless.
    listeners_[endpoint];
    changed_.notify_all();
}

void MemoryPipeNetwork::stop_listening(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing destroys any server ends not yet accepted, and their destructors close those
    // connections, so their clients read closed.
    listeners_.erase(endpoint);
    changed_.notify_all();
}

std::unique_ptr<MemoryPipeEnd> MemoryPipeNetwork::accept(const std::string& endpoint,
                                                         std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [&] {
        auto it = listeners_.find(endpoint);
        return it != listeners_.end() && !it->second.pending.empty();
    };
    // Returns null on time-out; a stop_listening during the wait only keeps the predicate false,
    // so the wait goes on.
    if (!changed_.wait_for(lock, timeout, ready)) {
        return nullptr;
    }
    auto& pending = listeners_[endpoint].pending;
    std::unique_ptr<MemoryPipeEnd> end = std::move(pending.front());
    pending.pop_front();
    return end;
}

std::unique_ptr<MemoryPipeEnd> MemoryPipeNetwork::try_connect(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(endpoint);
    // Fails at once when nobody listens; a caller that wants to wait must retry, as
    // MemoryDesktopTransport::connect does.
    if (it == listeners_.end()) {
        return nullptr;
    }
    auto to_server = std::make_shared<MemoryByteStream>();
    auto to_client = std::make_shared<MemoryByteStream>();
    // The server end reads to_server and writes to_client, and the client end returned below is
    // its mirror, so each end's outgoing stream is the other's incoming one.
    it->second.pending.push_back(std::make_unique<MemoryPipeEnd>(to_server, to_client));
    changed_.notify_all();
    return std::make_unique<MemoryPipeEnd>(to_client, to_server);
}

void MemoryPipeNetwork::notify_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
}

// --- one end of a connection -------------------------------------------

MemoryPipeEnd::MemoryPipeEnd(std::shared_ptr<MemoryByteStream> incoming, std::shared_ptr<MemoryByteStream> outgoing)
    : incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}

// Dropping an end, from a pending queue or from a transport, therefore closes both directions, and
// the peer sees it.
MemoryPipeEnd::~MemoryPipeEnd() { close(); }

bool MemoryPipeEnd::write_bytes(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(outgoing_->mutex);
    // Once either end has closed, writes are refused, while bytes already buffered stay readable.
    if (outgoing_->closed) {
        return false;
    }
    outgoing_->bytes.insert(outgoing_->bytes.end(), data, data + size);
    outgoing_->changed.notify_all();
    return true;
}

bool MemoryPipeEnd::write_frame(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame = encode_desktop_frame(payload);
    return write_bytes(frame.data(), frame.size());
}

bool MemoryPipeEnd::read_frame(std::vector<uint8_t>& payload, std::chrono::milliseconds timeout) {
    // One deadline covers both waits, so a frame whose header arrives late has only the time that
    // is left for its payload.
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(incoming_->mutex);
    auto has = [&](size_t n) { return incoming_->bytes.size() >= n || incoming_->closed; };
    // After close the predicate holds even with too few bytes, hence the separate size check.
    if (!incoming_->changed.wait_until(lock, deadline, [&] { return has(kDesktopFrameHeaderBytes); }) ||
        incoming_->bytes.size() < kDesktopFrameHeaderBytes) {
        return false;
    }
    uint8_t header[kDesktopFrameHeaderBytes];
    // The header is copied, not consumed, so a frame that never fully arrives stays buffered whole
    // for the next call.
    std::copy_n(incoming_->bytes.begin(), kDesktopFrameHeaderBytes, header);
    uint32_t length = 0;
    SdkError error;
    if (!decode_desktop_frame_header(header, length, error)) {
        return false;
    }
    // A length of 10, for example, needs the header plus 10 bytes buffered before anything is
    // removed.
    const size_t total = kDesktopFrameHeaderBytes + length;
    if (!incoming_->changed.wait_until(lock, deadline, [&] { return has(total); }) || incoming_->bytes.size() < total) {
        return false;
    }
    payload.assign(incoming_->bytes.begin() + kDesktopFrameHeaderBytes, incoming_->bytes.begin() + total);
    incoming_->bytes.erase(incoming_->bytes.begin(), incoming_->bytes.begin() + total);
    return true;
}

void MemoryPipeEnd::close() {
    close_stream(*outgoing_);
    close_stream(*incoming_);
}

bool MemoryPipeEnd::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(incoming_->mutex);
    // Our incoming stream is the peer's outgoing one, so the peer's close marks it closed, as our
    // own close does.
    return incoming_->changed.wait_for(lock, timeout, [&] { return incoming_->closed; });
}

// --- client transport --------------------------------------------------

MemoryDesktopTransport::MemoryDesktopTransport(std::shared_ptr<MemoryPipeNetwork> network)
    : network_(std::move(network)) {}

MemoryDesktopTransport::~MemoryDesktopTransport() { close(); }

bool MemoryDesktopTransport::connect(const std::string& endpoint, int64_t timeout_ms, SdkError& error) {
    // Drops any earlier end, then clears the cancel flag that close just set, so only a cancel
    // during this call stops the loop.
    close();
    cancelled_ = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(network_->mutex());
    for (;;) {
        if (cancelled_) {
            return false;
        }
        // try_connect locks the network mutex itself, so this loop must release it around the
        // call.
        lock.unlock();
        std::unique_ptr<MemoryPipeEnd> end = network_->try_connect(endpoint);
        lock.lock();
        if (end) {
            // Stored under end_mutex_, so a concurrent cancel or wake finds either no end or the
            // complete one.
            std::lock_guard<std::mutex> end_lock(end_mutex_);
            end_ = std::move(end);
            return true;
        }
        if (Clock::now() >= deadline) {
            error = make_channel_error("Timed out connecting to the desktop session pipe");
            return false;
        }
        // Waits at most 50 ms per round for listen or cancel to signal. Because cancelled_ is
        // checked under this lock and notify_all takes it, a cancel cannot fall between the check
        // and the wait.
        network_->changed().wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
    }
}

bool MemoryDesktopTransport::write_frame(const std::vector<uint8_t>& payload, SdkError& error) {
    if (!end_) {
        error = bridge_error("Desktop session pipe is not connected");
        return false;
    }
    if (!end_->write_frame(payload)) {
        error = bridge_error("Desktop session pipe closed during write");
        return false;
    }
    return true;
}

DesktopReadResult MemoryDesktopTransport::read_exact(uint8_t* out, size_t size, SdkError& error) {
    MemoryByteStream& in = end_->incoming();
    std::unique_lock<std::mutex> lock(in.mutex);
    // Waits until all size bytes are buffered, so nothing is consumed from a partly arrived header
    // or payload.
    if (!in.changed.wait_for(lock, kIoStepLimit, [&] { return in.bytes.size() >= size || in.closed || cancelled_; })) {
        error = bridge_error("Timed out reading desktop session pipe");
        return DesktopReadResult::failed;
    }
    // Close or cancel with too few bytes reports closed, not failed, so a peer hanging up
    // mid-frame looks like an ordinary disconnect.
    if (cancelled_ || in.bytes.size() < size) {
        return DesktopReadResult::closed;
    }
    std::copy_n(in.bytes.begin(), size, out);
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(size));
    return DesktopReadResult::frame;
}

DesktopReadResult MemoryDesktopTransport::read_frame(std::vector<uint8_t>& payload, int32_t idle_wait_ms,
                                                     SdkError& error) {
    if (!end_) {
        return DesktopReadResult::closed;
    }
    {
        MemoryByteStream& in = end_->incoming();
        std::unique_lock<std::mutex> lock(in.mutex);
        // Only the wait for the first byte uses idle_wait_ms; once any byte is buffered, the frame
        // is read under kIoStepLimit.
        if (in.bytes.empty()) {
            if (in.closed) {
                return DesktopReadResult::closed;
            }
            in.changed.wait_for(lock, std::chrono::milliseconds(idle_wait_ms),
                                [&] { return !in.bytes.empty() || in.closed || cancelled_ || woken_; });
            if (cancelled_) {
                return DesktopReadResult::closed;
            }
            if (in.bytes.empty()) {
                if (in.closed) {
                    return DesktopReadResult::closed;
                }
                // Whether the wake ended this wait or came as it timed out,
                // the caller is about to look at its work either way.
                woken_ = false;
                return DesktopReadResult::no_data;
            }
        }
    }
    uint8_t header[kDesktopFrameHeaderBytes];
    DesktopReadResult result = read_exact(header, sizeof(header), error);
    if (result != DesktopReadResult::frame) {
        return result;
    }
    uint32_t length = 0;
    if (!decode_desktop_frame_header(header, length, error)) {
        return DesktopReadResult::failed;
    }
    // A length of zero leaves payload empty, and a zero-byte read_exact returns frame at once.
    payload.assign(length, 0);
    return read_exact(payload.data(), payload.size(), error);
}

void MemoryDesktopTransport::notify_reader() {
    // Notifying under the stream lock: a reader between its check of the
    // flags and its wait cannot miss it.
    std::lock_guard<std::mutex> lock(end_mutex_);
    if (end_) {
        MemoryByteStream& in = end_->incoming();
        std::lock_guard<std::mutex> stream_lock(in.mutex);
        in.changed.notify_all();
    }
}

void MemoryDesktopTransport::cancel() {
    // Set before notifying, so every woken waiter sees the flag when it re-checks.
    cancelled_ = true;
    notify_reader();
    network_->notify_all();
}

void MemoryDesktopTransport::wake() {
    woken_ = true;
    notify_reader();
}

void MemoryDesktopTransport::close() {
    // Cancels first, so blocked readers and connect loops wake and return, then destroys the end
    // under end_mutex_.
    cancel();
    std::lock_guard<std::mutex> lock(end_mutex_);
    end_.reset();  // closes both directions
}

}  // namespace zeq::desktop
