#include "network/udp_transport.h"

#include <algorithm>
#include <utility>

#include "network/socket_functions.h"
#include "network/socket_io.h"
#include "network/udp_datagram.h"

namespace zeq::network {
namespace {

// Room in the read buffer beyond the session id and the negotiated payload.
constexpr size_t kReadBufferSlack = 1024;
// No UDP datagram is larger than this; a bigger buffer would only waste memory.
constexpr size_t kLargestDatagram = 65536;

}  // namespace

UdpTransport::~UdpTransport() { close(); }

void UdpTransport::mark_failed() {
    close();
    state_ = TransportState::failed;
}

bool UdpTransport::fail(std::string& error, const char* text) {
    mark_failed();
    error = text;
    return false;
}

bool UdpTransport::connect(const TransportEndpoint& endpoint, const platform::CancelSignal* cancel,
                           std::string& error) {
    close();
    state_ = TransportState::connecting;
    // Connecting a datagram socket only fixes the peer address: datagrams from
    // anywhere else never reach us.
    socket_ = open_socket(endpoint, SocketType::datagram, SocketProtocol::udp, cancel, error);
    if (socket_ == kInvalidSocket) {
        mark_failed();
        return false;
    }
    payload_limit_ = endpoint.payload_max_bytes;
    if (!authenticate(endpoint, cancel, error)) {
        mark_failed();  // `error` holds the step's text
        return false;
    }
    if (!set_non_blocking(socket_)) {
        return fail(error, "Transport connection failed");
    }
    read_slot_bytes_ =
        std::min<size_t>(session_id_.size() + static_cast<size_t>(payload_limit_) + kReadBufferSlack, kLargestDatagram);
    read_buffer_.resize(read_slot_bytes_ * kDatagramsPerRead);
    state_ = TransportState::connected;
    return true;
}

bool UdpTransport::authenticate(const TransportEndpoint& endpoint, const platform::CancelSignal* cancel,
                                std::string& error) {
    std::vector<uint8_t> request;
    if (!build_udp_auth_request(endpoint.token, endpoint.envelope_version, request, error) ||
        !send_all(socket_, request, cancel, error)) {
        return false;
    }
    // The request goes out once; a lost request or answer ends in the time-out.
    set_receive_timeout(socket_, kUdpAuthTimeoutMs);
    std::vector<uint8_t> answer(kUdpAcknowledgementMaxBytes);
    size_t size = 0;
    const DatagramStatus status = receive_datagram(socket_, answer.data(), answer.size(), size, cancel);
    if (status == DatagramStatus::oversized) {
        // Longer than any acknowledgement may be. The buffer still holds its
        // beginning, which tells a foreign answer from a malformed one.
        error = is_udp_datagram_of_type(answer.data(), answer.size(), kUdpAuthAcknowledgement)
                    ? "UDP transport returned an invalid acknowledgement"
                    : "UDP transport authentication was rejected";
        return false;
    }
    if (status != DatagramStatus::received) {
        size = 0;  // a time-out or an error: no answer at all
    }
    UdpAuthAcknowledgement ack;
    if (!read_udp_auth_acknowledgement(answer.data(), size, endpoint.envelope_version, ack, error)) {
        return false;
    }
    session_id_ = std::move(ack.session_id);
    payload_limit_ =
        endpoint.payload_max_bytes == 0 ? ack.payload_limit : std::min(endpoint.payload_max_bytes, ack.payload_limit);
    selected_version_ = ack.selected_version;
    assigned_slot_ = ack.player_slot;
    assigned_host_slot_ = ack.host_slot;
    roster_ = std::move(ack.roster);
    return true;
}

bool UdpTransport::poll(std::vector<std::vector<uint8_t>>& frames, std::string& error) {
    if (state_ != TransportState::connected) {
        return state_ != TransportState::failed;
    }
    return write_queued(error) && read_available(frames, error);
}

bool UdpTransport::write_queued(std::string& error) {
    // What the frame queued leaves together: on Linux one system call for
    // up to 64 datagrams.
    while (!send_queue_.empty()) {
        DatagramView views[kDatagramsPerWrite];
        const size_t count = send_queue_.size() < kDatagramsPerWrite ? send_queue_.size() : kDatagramsPerWrite;
        for (size_t i = 0; i < count; ++i) {
            views[i].data = send_queue_[i].data();
            views[i].size = send_queue_[i].size();
        }
        size_t sent = 0;
        const IoStatus status = send_datagrams(socket_, views, count, sent);
        send_queue_.erase(send_queue_.begin(), send_queue_.begin() + static_cast<std::ptrdiff_t>(sent));
        if (status == IoStatus::would_block) {
            return true;  // the socket buffer is full; try again on the next poll
        }
        if (status != IoStatus::transferred) {
            return fail(error, "UDP transport send failed");
        }
    }
    return true;
}

bool UdpTransport::read_available(std::vector<std::vector<uint8_t>>& frames, std::string& error) {
    for (;;) {
        size_t received = 0;
        const DatagramStatus status =
            receive_datagrams(socket_, read_buffer_.data(), read_slot_bytes_, kDatagramsPerRead, read_sizes_, received);
        for (size_t i = 0; i < received; ++i) {
            const uint8_t* datagram = read_buffer_.data() + i * read_slot_bytes_;
            const size_t size = read_sizes_[i];
            size_t payload_offset = 0;
            // A datagram larger than the negotiated limit allows cannot be a
            // valid one; it is dropped like any other invalid datagram (another
            // session, another type, no payload, even an empty one): one stray
            // packet must not end the player's session, and reading goes on.
            if (size <= read_slot_bytes_ && match_udp_data_datagram(datagram, size, session_id_, payload_offset)) {
                frames.emplace_back(datagram + payload_offset, datagram + size);
            } else {
                ++foreign_dropped_;
            }
        }
        if (status == DatagramStatus::failed) {
            return fail(error, "UDP transport receive failed");
        }
        if (status == DatagramStatus::would_block || received < kDatagramsPerRead) {
            return true;  // nothing more waits now
        }
    }
}

SendStatus UdpTransport::check_frame_size(size_t size, std::string& error) const {
    if (size == 0 || size > static_cast<uint64_t>(payload_limit_) + kUdpPayloadAllowance) {
        error = "UDP packet exceeds the negotiated limit";
        return SendStatus::too_large;
    }
    return SendStatus::ok;
}

SendStatus UdpTransport::send(const std::vector<uint8_t>& payload, std::string& error) {
    if (state_ != TransportState::connected) {
        error = "UDP transport is not connected";
        return SendStatus::not_connected;
    }
    const SendStatus size_status = check_frame_size(payload.size(), error);
    if (size_status != SendStatus::ok) {
        return size_status;
    }
    if (send_queue_.size() >= kUdpMaxQueuedDatagrams) {
        error = "UDP transport send queue is full";
        return SendStatus::queue_full;
    }
    send_queue_.push_back(build_udp_data_datagram(session_id_, payload.data(), payload.size()));
    return SendStatus::ok;
}

void UdpTransport::close() {
    if (socket_ != kInvalidSocket) {
        close_socket(socket_);
        socket_ = kInvalidSocket;
    }
    session_id_.clear();
    send_queue_.clear();
    state_ = TransportState::idle;
    selected_version_ = 0;
    assigned_slot_ = 0;
    assigned_host_slot_ = 0;
    roster_.clear();
    read_buffer_.clear();
    read_buffer_.shrink_to_fit();
}

TransportStats UdpTransport::stats() const {
    TransportStats stats;
    stats.send_queue_depth = send_queue_.size();
    stats.foreign_dropped = foreign_dropped_;
    return stats;
}

}  // namespace zeq::network
