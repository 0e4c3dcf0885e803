#include "network/tcp_transport.h"

#include <algorithm>
#include <new>
#include <cstring>
#include <utility>

#include "network/big_endian.h"
#include "network/socket_functions.h"
#include "network/socket_io.h"
#include "network/tcp_handshake.h"
#include "network/tcp_round_trip.h"
#include "platform/monotonic_clock.h"

namespace zeq::network {
namespace {

// Each recv asks for at least this much. A poll stops reading once it has
// taken the budget, and stops writing once it has written it, so that one
// fast peer cannot hold the engine thread: every byte read is copied again
// into frames and packets (fresh memory, page faults) before poll returns.
// The rest moves on the next poll; the session polls again within its own
// time budget while frames keep coming.
constexpr size_t kReadChunkBytes = 65536;
constexpr size_t kReceiveBudgetBytes = 256 * 1024;
constexpr size_t kSendBudgetBytes = 1024 * 1024;
// What the send buffer keeps of its memory once it has stayed drained for
// kIdleSendBufferNs. A burst (one multi-MiB packet, or held packets
// released at once) grows it to tens of MiB; a game's steady traffic needs
// far less, and a connection that kept every burst's peak would hold it
// until it closes. Bursts that follow each other closely (large packets
// sent one after another) keep it: growing it again for each would cost
// more than sending them.
constexpr size_t kKeptSendCapacityBytes = kSendBudgetBytes;
constexpr int64_t kIdleSendBufferNs = 1000000000;
constexpr const char* kFrameTooLarge = "TCP transport frame exceeds the negotiated limit";

std::vector<uint8_t> framed(const uint8_t* payload, size_t size) {
    std::vector<uint8_t> item;
    item.reserve(kTcpFrameHeaderBytes + size);
    append_u32(item, static_cast<uint32_t>(size));
    item.insert(item.end(), payload, payload + size);
    return item;
}

}  // namespace

TcpTransport::~TcpTransport() { close(); }

void TcpTransport::mark_failed() {
    close();
    state_ = TransportState::failed;
}

bool TcpTransport::fail(std::string& error, const char* text) {
    mark_failed();
    error = text;
    return false;
}

bool TcpTransport::connect(const TransportEndpoint& endpoint, const platform::CancelSignal* cancel,
                           std::string& error) {
    close();
    state_ = TransportState::connecting;
    socket_ = open_socket(endpoint, SocketType::stream, SocketProtocol::tcp, cancel, error);
    if (socket_ == kInvalidSocket) {
        mark_failed();
        return false;
    }
    // Frames are small and latency matters more than packing them. The
    // time-outs bound every blocking step of the handshake, so a server that
    // never answers cannot hold the connect worker.
    set_no_delay(socket_);
    set_receive_timeout(socket_, kTcpIoTimeoutMs);
    set_send_timeout(socket_, kTcpIoTimeoutMs);
    frame_limit_ = endpoint.frame_max_bytes != 0 ? endpoint.frame_max_bytes : kTcpDefaultFrameLimit;

    if (!exchange_handshake(endpoint, cancel, error)) {
        mark_failed();  // `error` holds the step's text
        return false;
    }
    if (!set_non_blocking(socket_)) {
        // A blocking socket would stall the engine thread in `poll`.
        return fail(error, "Transport connection failed");
    }
    state_ = TransportState::connected;
    return true;
}

bool TcpTransport::exchange_handshake(const TransportEndpoint& endpoint, const platform::CancelSignal* cancel,
                                      std::string& error) {
    std::string json;
    if (!build_tcp_handshake(endpoint.token, json, error)) {
        return false;
    }
    // The request is framed like any other frame but is not held to the
    // negotiated limit: the token alone may be longer.
    const std::vector<uint8_t> request = framed(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    if (!send_all(socket_, request, cancel, error)) {
        return false;
    }
    uint8_t header[kTcpFrameHeaderBytes] = {};
    if (!receive_exact(socket_, header, sizeof header, cancel, error)) {
        return false;
    }
    const uint32_t length = read_u32(header);
    if (length == 0 || length > frame_limit_) {
        error = kFrameTooLarge;  // refused before a byte of the body is read
        return false;
    }
    // Read in pieces so that memory follows what the server really sends.
    std::vector<uint8_t> payload;
    while (payload.size() < length) {
        const size_t offset = payload.size();
        const size_t piece = std::min<size_t>(kReadChunkBytes, length - offset);
        payload.resize(offset + piece);
        if (!receive_exact(socket_, payload.data() + offset, piece, cancel, error)) {
            return false;
        }
    }
    TcpAcknowledgement ack;
    if (!read_tcp_acknowledgement(payload, ack, error)) {
        return false;
    }
    selected_version_ = ack.selected_version;
    assigned_slot_ = ack.player_slot;
    assigned_host_slot_ = ack.host_slot;
    roster_ = std::move(ack.roster);
    return true;
}

bool TcpTransport::exchange(std::string& error, bool& alive) {
    retired_buffer_.reset();
    if (state_ != TransportState::connected) {
        alive = state_ != TransportState::failed;
        return false;
    }
    release_viewed_frames();
    alive = write_queued(error) && read_available(error);
    return alive;
}

bool TcpTransport::poll(std::vector<std::vector<uint8_t>>& frames, std::string& error) {
    bool alive = false;
    if (!exchange(error, alive)) {
        return alive;
    }
    return cut_frames(frames, error);
}

bool TcpTransport::write_queued(std::string& error) {
    size_t written = 0;
    while (send_offset_ < send_buffer_.size()) {
        if (written >= kSendBudgetBytes) {
            return true;  // the rest goes out on a later poll, from this offset
        }
        const size_t pending = std::min(send_buffer_.size() - send_offset_, kSendBudgetBytes - written);
        const IoResult result = send_some(socket_, send_buffer_.data() + send_offset_, pending);
        if (result.status == IoStatus::would_block) {
            return true;  // the rest goes out on a later poll, from this offset
        }
        if (result.status != IoStatus::transferred) {
            return fail(error, "TCP transport send failed");
        }
        send_offset_ += result.bytes;
        written += result.bytes;
        front_frame_written_ += result.bytes;
        while (!send_frame_sizes_.empty() && front_frame_written_ >= send_frame_sizes_.front()) {
            front_frame_written_ -= send_frame_sizes_.front();
            send_frame_sizes_.pop_front();
        }
        if (result.bytes < pending) {
            return true;  // the socket took what fit: it is full for now
        }
    }
    // Drained: the buffer is reused from its start.
    send_buffer_.clear();
    send_offset_ = 0;
    release_idle_send_buffer();
    return true;
}

void TcpTransport::release_idle_send_buffer() {
    if (send_buffer_.capacity() <= kKeptSendCapacityBytes) {
        return;
    }
    const int64_t now = platform::monotonic_clock_ns();
    if (drained_since_ns_ < 0) {
        drained_since_ns_ = now;
    } else if (now - drained_since_ns_ >= kIdleSendBufferNs) {
        std::vector<uint8_t>().swap(send_buffer_);
        drained_since_ns_ = -1;
    }
}

void TcpTransport::compact_send_buffer() {
    send_buffer_.erase(send_buffer_.begin(), send_buffer_.begin() + static_cast<std::ptrdiff_t>(send_offset_));
    send_offset_ = 0;
}

bool TcpTransport::reserve_receive_space() {
    // Room grows with the bytes that actually arrive (doubling), never with
    // the length a header announces: a server cannot make us reserve a
    // frame it never sends.
    const size_t needed = receive_used_ + kReadChunkBytes;
    if (needed <= receive_capacity_) {
        return true;
    }
    const size_t capacity = std::max(needed, receive_capacity_ * 2);
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
    if (!grown) {
        return false;
    }
    if (receive_used_ != 0) {
        std::memcpy(grown.get(), receive_buffer_.get(), receive_used_);
    }
    receive_buffer_ = std::move(grown);
    receive_capacity_ = capacity;
    return true;
}

bool TcpTransport::read_available(std::string& error) {
    size_t taken = 0;
    read_all_waiting_ = false;
    while (taken < kReceiveBudgetBytes) {
        if (!reserve_receive_space()) {
            return fail(error, "TCP transport receive failed");
        }
        const size_t room = receive_capacity_ - receive_used_;
        const IoResult result = receive_some(socket_, receive_buffer_.get() + receive_used_, room);
        switch (result.status) {
        case IoStatus::transferred:
            receive_used_ += result.bytes;
            taken += result.bytes;
            if (result.bytes < room) {
                // The socket had less than the room: it is empty now, and
                // asking again would only be told so (a system call each poll).
                read_all_waiting_ = true;
                return true;
            }
            continue;
        case IoStatus::would_block:
            read_all_waiting_ = true;
            return true;
        case IoStatus::closed:
            if (taken != 0) {
                // The frames that came before the close are handed out
                // first; the next poll finds the close again.
                read_all_waiting_ = true;
                return true;
            }
            return fail(error, "TCP transport closed");
        case IoStatus::failed:
            break;
        }
        return fail(error, "TCP transport receive failed");
    }
    return true;
}

namespace {

// Calls `add(begin, length)` for every whole frame at the front of `data`,
// until it returns false; `consumed` ends after the last frame handed to it.
template <class Add>
bool cut_frames_with(const uint8_t* data, size_t size, uint32_t limit, size_t& consumed, Add add) {
    size_t offset = 0;
    bool ok = true;
    while (size - offset >= kTcpFrameHeaderBytes) {
        const uint32_t length = read_u32(data + offset);
        if (length == 0 || length > limit) {
            ok = false;
            break;
        }
        if (size - offset - kTcpFrameHeaderBytes < length) {
            break;  // the rest of this frame has not arrived yet
        }
        const uint8_t* const frame = data + offset + kTcpFrameHeaderBytes;
        offset += kTcpFrameHeaderBytes + length;
        if (!add(frame, static_cast<size_t>(length))) {
            break;
        }
    }
    consumed = offset;
    return ok;
}

}  // namespace

bool cut_tcp_frames(const uint8_t* data, size_t size, uint32_t limit, std::vector<std::vector<uint8_t>>& frames,
                    size_t& consumed) {
    return cut_frames_with(data, size, limit, consumed, [&](const uint8_t* begin, size_t length) {
        frames.emplace_back(begin, begin + length);
        return true;
    });
}

bool TcpTransport::cut_frames(std::vector<std::vector<uint8_t>>& frames, std::string& error) {
    size_t consumed = 0;
    if (!cut_tcp_frames(receive_buffer_.get(), receive_used_, frame_limit_, frames, consumed)) {
        return fail(error, kFrameTooLarge);
    }
    // The part of a frame still arriving moves to the front once per poll,
    // not once per frame cut.
    receive_used_ -= consumed;
    if (consumed != 0 && receive_used_ != 0) {
        std::memmove(receive_buffer_.get(), receive_buffer_.get() + consumed, receive_used_);
    }
    return true;
}

void TcpTransport::release_viewed_frames() {
    if (receive_viewed_ == 0) {
        return;
    }
    receive_used_ -= receive_viewed_;
    if (receive_used_ != 0) {
        std::memmove(receive_buffer_.get(), receive_buffer_.get() + receive_viewed_, receive_used_);
    }
    receive_viewed_ = 0;
}

bool TcpTransport::poll_views(std::vector<FrameView>& frames, std::string& error) {
    bool alive = false;
    if (!exchange(error, alive)) {
        return alive;
    }
    size_t consumed = 0;
    const bool whole = cut_frames_with(receive_buffer_.get(), receive_used_, frame_limit_, consumed,
                                       [&](const uint8_t* begin, size_t length) {
                                           frames.push_back({begin, length});
                                           return true;
                                       });
    // Set before a failure closes the transport, so that the frames cut
    // before the bad one stay readable.
    receive_viewed_ = consumed;
    return whole || fail(error, kFrameTooLarge);
}

bool TcpTransport::poll_each(FrameVisitor& visitor, std::string& error, bool& stopped) {
    stopped = false;
    bool alive = false;
    if (!exchange(error, alive)) {
        return alive;
    }
    // Cut and handed out in one pass. A visitor that ends the connection
    // closes this transport, which then keeps the buffer (retired) until the
    // next call but forgets its place in it: the place is kept only while
    // the transport is open. After a visitor that stops, nothing of this
    // transport is touched.
    const uint8_t* const data = receive_buffer_.get();
    bool open = true;
    size_t consumed = 0;
    const bool whole =
        cut_frames_with(data, receive_used_, frame_limit_, consumed, [&](const uint8_t* frame, size_t length) {
            if (open) {
                receive_viewed_ = static_cast<size_t>(frame + length - data);  // released by the next call
            }
            if (!visitor.visit(frame, length)) {
                stopped = true;
                return false;
            }
            open = open && state_ == TransportState::connected;
            return true;
        });
    // The frames before a bad one have been handed out.
    return stopped || whole || !open || fail(error, kFrameTooLarge);
}

QueueRoom TcpTransport::queue_room(size_t frames, uint64_t bytes) const {
    const uint64_t needed = bytes + kTcpFrameHeaderBytes * static_cast<uint64_t>(frames);
    if (frames > kTcpMaxQueuedFrames || needed > kTcpMaxQueuedBytes) {
        return QueueRoom::never;
    }
    if (send_frame_sizes_.size() + frames > kTcpMaxQueuedFrames || queued_bytes() + needed > kTcpMaxQueuedBytes) {
        return QueueRoom::later;
    }
    return QueueRoom::now;
}

SendStatus TcpTransport::check_frame_size(size_t size, std::string& error) const {
    if (size == 0 || size > frame_limit_) {
        error = kFrameTooLarge;
        return SendStatus::too_large;
    }
    return SendStatus::ok;
}

SendStatus TcpTransport::send(const std::vector<uint8_t>& frame, std::string& error) {
    if (state_ != TransportState::connected || sending_ended_) {
        error = "TCP transport is not connected";
        return SendStatus::not_connected;
    }
    const SendStatus size_status = check_frame_size(frame.size(), error);
    if (size_status != SendStatus::ok) {
        return size_status;
    }
    const uint64_t item_size = kTcpFrameHeaderBytes + frame.size();
    if (send_frame_sizes_.size() >= kTcpMaxQueuedFrames || queued_bytes() + item_size > kTcpMaxQueuedBytes) {
        error = "TCP transport send queue is full";
        return SendStatus::queue_full;
    }
    // Written bytes are dropped only once they outnumber the queued ones,
    // so each byte moves at most once more on its way out.
    if (send_offset_ != 0 && send_offset_ >= queued_bytes()) {
        compact_send_buffer();
    }
    drained_since_ns_ = -1;
    append_u32(send_buffer_, static_cast<uint32_t>(frame.size()));
    send_buffer_.insert(send_buffer_.end(), frame.begin(), frame.end());
    send_frame_sizes_.push_back(static_cast<size_t>(item_size));
    return SendStatus::ok;
}

LingerStatus TcpTransport::linger() {
    if (state_ != TransportState::connected) {
        return LingerStatus::done;
    }
    std::string error;
    if (!write_queued(error)) {
        return LingerStatus::done;  // failed, and closed with it
    }
    if (send_offset_ < send_buffer_.size()) {
        return LingerStatus::sending;
    }
    if (!sending_ended_) {
        shutdown_sending(socket_);
        sending_ended_ = true;
    }
    // Read into a buffer of our own: frames handed out as views may still
    // point into the receive buffer.
    uint8_t dropped[16384];
    for (size_t taken = 0; taken < kReceiveBudgetBytes;) {
        const IoResult result = receive_some(socket_, dropped, sizeof dropped);
        switch (result.status) {
        case IoStatus::transferred:
            taken += result.bytes;
            continue;
        case IoStatus::would_block:
            return LingerStatus::sending;
        case IoStatus::closed:
        case IoStatus::failed:
            return LingerStatus::done;
        }
    }
    return LingerStatus::sending;
}

void TcpTransport::close() {
    // What the game already sent leaves with the connection, as far as the
    // socket takes it now without waiting: a last message sent just before
    // closing (a goodbye, a final score) is not lost for want of one more
    // poll. The rest is dropped, as before.
    if (socket_ != kInvalidSocket && state_ == TransportState::connected && send_offset_ < send_buffer_.size()) {
        state_ = TransportState::idle;  // a failing write closes without coming back here
        std::string ignored;
        write_queued(ignored);
    }
    if (socket_ != kInvalidSocket) {
        shutdown_socket(socket_);
        close_socket(socket_);
        socket_ = kInvalidSocket;
    }
    if (receive_viewed_ != 0) {
        retired_buffer_ = std::move(receive_buffer_);
    }
    receive_buffer_.reset();
    receive_capacity_ = 0;
    receive_used_ = 0;
    receive_viewed_ = 0;
    send_buffer_.clear();
    send_buffer_.shrink_to_fit();
    send_offset_ = 0;
    send_frame_sizes_.clear();
    front_frame_written_ = 0;
    drained_since_ns_ = -1;
    sending_ended_ = false;
    state_ = TransportState::idle;
    selected_version_ = 0;
    assigned_slot_ = 0;
    assigned_host_slot_ = 0;
    roster_.clear();
}

TransportStats TcpTransport::stats() const {
    TransportStats stats;
    stats.send_queue_depth = send_frame_sizes_.size();
    stats.round_trip_us = tcp_round_trip_us(socket_);
    return stats;
}

}  // namespace zeq::network
