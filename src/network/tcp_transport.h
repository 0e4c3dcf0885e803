#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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

// Appends every whole frame at the front of the `size` bytes at `data` to
// `frames`, stopping at the first one that has not fully arrived; `consumed`
// is the bytes they took, headers included. False at a length of 0 or above
// `limit`: the frames before it are still appended, and the stream cannot be
// trusted further.
bool cut_tcp_frames(const uint8_t* data, size_t size, uint32_t limit, std::vector<std::vector<uint8_t>>& frames,
                    size_t& consumed);

inline bool cut_tcp_frames(const std::vector<uint8_t>& buffer, uint32_t limit,
                           std::vector<std::vector<uint8_t>>& frames, size_t& consumed) {
    return cut_tcp_frames(buffer.data(), buffer.size(), limit, frames, consumed);
}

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

    bool connect(const TransportEndpoint& endpoint, const platform::CancelSignal* cancel, std::string& error) override;
    bool poll(std::vector<std::vector<uint8_t>>& frames, std::string& error) override;
    // Frames cut where they lie in the receive buffer, no copy each.
    bool poll_views(std::vector<FrameView>& frames, std::string& error) override;
    bool poll_each(FrameVisitor& visitor, std::string& error, bool& stopped) override;
    bool read_all_waiting() const override { return read_all_waiting_; }
    SendStatus send(const std::vector<uint8_t>& frame, std::string& error) override;
    SendStatus check_frame_size(size_t size, std::string& error) const override;
    QueueRoom queue_room(size_t frames, uint64_t bytes) const override;
    // Writes the queue out, then ends the sending direction and reads (and
    // drops) what arrives until the server closes its side too: once it has,
    // it has read every frame we sent. Done as well when the connection fails.
    LingerStatus linger() override;
    void close() override;

    TransportState state() const override { return state_; }
    uint8_t selected_envelope_version() const override { return selected_version_; }
    uint8_t player_slot() const override { return assigned_slot_; }
    uint8_t host_slot() const override { return assigned_host_slot_; }
    const std::vector<SlotAssignment>& player_slots() const override { return roster_; }
    TransportStats stats() const override;

private:
    // Closes and leaves the state failed.
    void mark_failed();
    // The same, reporting `text`; returns false.
    bool fail(std::string& error, const char* text);
    bool exchange_handshake(const TransportEndpoint& endpoint, const platform::CancelSignal* cancel,
                            std::string& error);
    // What every poll does before cutting frames: writes the queue and reads
    // what waits. False when there is nothing to cut; `alive` is then what
    // the poll returns (an idle transport is alive, a failed one is not).
    bool exchange(std::string& error, bool& alive);
    bool write_queued(std::string& error);
    // Drops the bytes already written from the front of the send buffer.
    void compact_send_buffer();
    // At a poll that finds the send buffer empty: gives back the memory of
    // one that grew past what it keeps, once it has stayed empty a while.
    void release_idle_send_buffer();
    bool read_available(std::string& error);
    // Room for the next read; the buffer doubles as bytes arrive. False
    // when that memory cannot be had.
    bool reserve_receive_space();
    bool cut_frames(std::vector<std::vector<uint8_t>>& frames, std::string& error);
    // Moves the bytes after the frames handed out as views to the front.
    void release_viewed_frames();
    uint64_t queued_bytes() const { return send_buffer_.size() - send_offset_; }

    SocketHandle socket_ = kInvalidSocket;
    uint32_t frame_limit_ = kTcpDefaultFrameLimit;
    // Received bytes not yet cut into frames are [0, receive_used_); the rest
    // up to receive_capacity_ is room for the next read, never zero-filled.
    std::unique_ptr<uint8_t[]> receive_buffer_;
    size_t receive_capacity_ = 0;
    size_t receive_used_ = 0;
    // Bytes at the front cut into views by the last poll_views, released at
    // the next call (until then the views point at them).
    size_t receive_viewed_ = 0;
    bool read_all_waiting_ = false;  // the last read ended short of its room, or found nothing
    // A receive buffer that views still point at when the transport closed
    // or failed (a handler may close it half-way through a batch); freed at
    // the next poll.
    std::unique_ptr<uint8_t[]> retired_buffer_;
    // Queued frames back to back, each behind its length prefix; the bytes
    // before send_offset_ are written already. The frame sizes (prefix
    // included) are kept only to count the frames still queued.
    std::vector<uint8_t> send_buffer_;
    size_t send_offset_ = 0;
    std::deque<size_t> send_frame_sizes_;
    size_t front_frame_written_ = 0;  // bytes of the first queued frame
    int64_t drained_since_ns_ = -1;   // the send buffer empty since; -1: in use
    bool sending_ended_ = false;      // linger has shut the sending direction down
    TransportState state_ = TransportState::idle;
    uint8_t selected_version_ = 0;
    uint8_t assigned_slot_ = 0;
    uint8_t assigned_host_slot_ = 0;
    std::vector<SlotAssignment> roster_;
};

}  // namespace zeq::network
