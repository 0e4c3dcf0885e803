#include "network/tcp_transport.h"

#include <utility>

#include "network/big_endian.h"
#include "network/socket_functions.h"
#include "network/socket_io.h"
#include "network/tcp_handshake.h"

namespace zeq::network {
namespace {

constexpr size_t kReadChunkBytes = 16384;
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

bool TcpTransport::connect(const TransportEndpoint& endpoint, std::string& error) {
    close();
    state_ = TransportState::connecting;
    socket_ = open_socket(endpoint, SocketType::stream, SocketProtocol::tcp, error);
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

    if (!exchange_handshake(endpoint, error)) {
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

bool TcpTransport::exchange_handshake(const TransportEndpoint& endpoint, std::string& error) {
    std::string json;
    if (!build_tcp_handshake(endpoint.token, json, error)) {
        return false;
    }
    // The request is framed like any other frame but is not held to the
    // negotiated limit: the token alone may be longer.
    const std::vector<uint8_t> request =
        framed(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    if (!send_all(socket_, request, error)) {
        return false;
    }
    uint8_t header[kTcpFrameHeaderBytes] = {};
    if (!receive_exact(socket_, header, sizeof header, error)) {
        return false;
    }
    const uint32_t length = read_u32(header);
    if (length == 0 || length > frame_limit_) {
        error = kFrameTooLarge;  // refused before a byte of the body is read
        return false;
    }
    std::vector<uint8_t> payload(length);
    if (!receive_exact(socket_, payload.data(), payload.size(), error)) {
        return false;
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

bool TcpTransport::poll(std::vector<std::vector<uint8_t>>& frames, std::string& error) {
    if (state_ != TransportState::connected) {
        return state_ != TransportState::failed;
    }
    if (!write_queued(error) || !read_available(error)) {
        return false;
    }
    return cut_frames(frames, error);
}

bool TcpTransport::write_queued(std::string& error) {
    while (!send_queue_.empty()) {
        const std::vector<uint8_t>& item = send_queue_.front();
        const IoResult result =
            send_some(socket_, item.data() + front_offset_, item.size() - front_offset_);
        if (result.status == IoStatus::would_block) {
            return true;  // the rest goes out on a later poll, from this offset
        }
        if (result.status != IoStatus::transferred) {
            return fail(error, "TCP transport send failed");
        }
        front_offset_ += result.bytes;
        queued_bytes_ -= result.bytes;
        if (front_offset_ == item.size()) {
            send_queue_.pop_front();
            front_offset_ = 0;
        }
    }
    return true;
}

bool TcpTransport::read_available(std::string& error) {
    for (;;) {
        const size_t used = receive_buffer_.size();
        receive_buffer_.resize(used + kReadChunkBytes);
        const IoResult result = receive_some(socket_, receive_buffer_.data() + used, kReadChunkBytes);
        receive_buffer_.resize(used + result.bytes);
        switch (result.status) {
        case IoStatus::transferred:
            continue;
        case IoStatus::would_block:
            return true;
        case IoStatus::closed:
            return fail(error, "TCP transport closed");
        case IoStatus::failed:
            break;
        }
        return fail(error, "TCP transport receive failed");
    }
}

bool TcpTransport::cut_frames(std::vector<std::vector<uint8_t>>& frames, std::string& error) {
    size_t offset = 0;
    bool ok = true;
    while (receive_buffer_.size() - offset >= kTcpFrameHeaderBytes) {
        const uint32_t length = read_u32(receive_buffer_.data() + offset);
        if (length == 0 || length > frame_limit_) {
            ok = false;
            break;
        }
        if (receive_buffer_.size() - offset - kTcpFrameHeaderBytes < length) {
            break;  // the rest of this frame has not arrived yet
        }
        const auto begin = receive_buffer_.begin() + static_cast<std::ptrdiff_t>(offset + kTcpFrameHeaderBytes);
        frames.emplace_back(begin, begin + length);
        offset += kTcpFrameHeaderBytes + length;
    }
    if (!ok) {
        return fail(error, kFrameTooLarge);
    }
    // Consumed frames leave the buffer in one step rather than one by one.
    receive_buffer_.erase(receive_buffer_.begin(),
                          receive_buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

bool TcpTransport::send(const std::vector<uint8_t>& frame, std::string& error) {
    if (state_ != TransportState::connected) {
        error = "TCP transport is not connected";
        return false;
    }
    if (frame.empty() || frame.size() > frame_limit_) {
        error = kFrameTooLarge;
        return false;
    }
    const uint64_t item_size = kTcpFrameHeaderBytes + frame.size();
    if (send_queue_.size() >= kTcpMaxQueuedFrames || queued_bytes_ + item_size > kTcpMaxQueuedBytes) {
        error = "TCP transport send queue is full";
        return false;
    }
    send_queue_.push_back(framed(frame.data(), frame.size()));
    queued_bytes_ += item_size;
    return true;
}

void TcpTransport::close() {
    if (socket_ != kInvalidSocket) {
        shutdown_socket(socket_);
        close_socket(socket_);
        socket_ = kInvalidSocket;
    }
    receive_buffer_.clear();
    receive_buffer_.shrink_to_fit();
    send_queue_.clear();
    front_offset_ = 0;
    queued_bytes_ = 0;
    state_ = TransportState::idle;
    selected_version_ = 0;
    assigned_slot_ = 0;
    assigned_host_slot_ = 0;
    roster_.clear();
}

}  // namespace zeq::network
