#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "network/network_transport.h"
#include "network/socket_handle.h"

namespace zeq::network {

inline constexpr uint32_t kTcpDefaultFrameLimit = 65536;
inline constexpr size_t kTcpMaxQueuedFrames = 2048;
inline constexpr uint64_t kTcpMaxQueuedBytes = 33554432;  // length prefixes included
inline constexpr int kTcpIoTimeoutMs = 5000;              // each blocking step of the handshake
inline constexpr size_t kTcpFrameHeaderBytes = 4;

// The reliable data-plane channel: one TCP connection carrying frames of a
// 4-byte big-endian length and a payload, opened by a JSON handshake that
// returns this player's slot and the room's roster. After the handshake the
// socket is non-blocking: `send` only queues and `poll` writes what the socket
// takes and reads what has arrived.
class TcpTransport final : public NetworkTransport {
public:
    TcpTransport() = default;
    ~TcpTransport() override;

    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    bool connect(const TransportEndpoint& endpoint, std::string& error) override;
    bool poll(std::vector<std::vector<uint8_t>>& frames, std::string& error) override;
    bool send(const std::vector<uint8_t>& frame, std::string& error) override;
    void close() override;

    TransportState state() const override { return state_; }
    uint8_t selected_envelope_version() const override { return selected_version_; }
    uint8_t player_slot() const override { return assigned_slot_; }
    uint8_t host_slot() const override { return assigned_host_slot_; }
    const std::vector<SlotAssignment>& player_slots() const override { return roster_; }

private:
    // Closes and leaves the state failed.
    void mark_failed();
    // The same, reporting `text`; returns false.
    bool fail(std::string& error, const char* text);
    bool exchange_handshake(const TransportEndpoint& endpoint, std::string& error);
    bool write_queued(std::string& error);
    bool read_available(std::string& error);
    bool cut_frames(std::vector<std::vector<uint8_t>>& frames, std::string& error);

    SocketHandle socket_ = kInvalidSocket;
    uint32_t frame_limit_ = kTcpDefaultFrameLimit;
    std::vector<uint8_t> receive_buffer_;
    std::deque<std::vector<uint8_t>> send_queue_;  // each: length prefix + frame
    size_t front_offset_ = 0;
    uint64_t queued_bytes_ = 0;
    TransportState state_ = TransportState::idle;
    uint8_t selected_version_ = 0;
    uint8_t assigned_slot_ = 0;
    uint8_t assigned_host_slot_ = 0;
    std::vector<SlotAssignment> roster_;
};

}  // namespace zeq::network
