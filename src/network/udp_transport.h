#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "network/network_transport.h"
#include "network/socket_handle.h"

namespace zeq::network {

inline constexpr uint32_t kUdpDefaultPayloadLimit = 1200;
// A payload may exceed the negotiated limit by this much (envelope headers).
inline constexpr uint32_t kUdpPayloadAllowance = 512;
// Fewer than 256 datagrams wait at any time: the 256th is refused.
inline constexpr size_t kUdpMaxQueuedDatagrams = 255;
inline constexpr size_t kUdpAcknowledgementMaxBytes = 2048;
// Queued datagrams handed to the socket layer per call.
inline constexpr size_t kDatagramsPerWrite = 64;
// Datagrams taken from the socket per call.
inline constexpr size_t kDatagramsPerRead = 16;
inline constexpr int kUdpAuthTimeoutMs = 5000;

// The unreliable data-plane channel: a connected UDP socket that
// authenticates once with the token, receives a session id that every data
// datagram carries, and then moves one envelope per datagram, with neither
// retransmission nor ordering.
class UdpTransport final : public NetworkTransport {
public:
    UdpTransport() = default;
    ~UdpTransport() override;

    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    bool connect(const TransportEndpoint& endpoint, const platform::CancelSignal* cancel, std::string& error) override;
    bool poll(std::vector<std::vector<uint8_t>>& frames, std::string& error) override;
    SendStatus send(const std::vector<uint8_t>& payload, std::string& error) override;
    SendStatus check_frame_size(size_t size, std::string& error) const override;
    void close() override;

    TransportState state() const override { return state_; }
    uint8_t selected_envelope_version() const override { return selected_version_; }
    uint8_t player_slot() const override { return assigned_slot_; }
    uint8_t host_slot() const override { return assigned_host_slot_; }
    const std::vector<SlotAssignment>& player_slots() const override { return roster_; }
    TransportStats stats() const override;

private:
    void mark_failed();
    bool fail(std::string& error, const char* text);
    bool authenticate(const TransportEndpoint& endpoint, const platform::CancelSignal* cancel, std::string& error);
    bool write_queued(std::string& error);
    bool read_available(std::vector<std::vector<uint8_t>>& frames, std::string& error);

    SocketHandle socket_ = kInvalidSocket;
    std::vector<uint8_t> session_id_;
    std::deque<std::vector<uint8_t>> send_queue_;  // complete datagrams
    uint32_t payload_limit_ = kUdpDefaultPayloadLimit;
    TransportState state_ = TransportState::idle;
    uint8_t selected_version_ = 0;
    uint8_t assigned_slot_ = 0;
    uint8_t assigned_host_slot_ = 0;
    std::vector<SlotAssignment> roster_;
    uint64_t foreign_dropped_ = 0;
    // kDatagramsPerRead slots of read_slot_bytes_ each, sized from the
    // negotiated limit at connect.
    std::vector<uint8_t> read_buffer_;
    size_t read_slot_bytes_ = 0;
    size_t read_sizes_[kDatagramsPerRead] = {};
};

}  // namespace zeq::network
