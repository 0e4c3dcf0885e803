#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "network/peer_packet_owner.h"

namespace zeq::network {

// What became of a packet the game sent. The engine adapter turns these
// into the engine's error numbers.
enum class SendPacketResult : uint8_t {
    ok = 0,
    connection_error,   // the transport failed; the connection has been ended
    invalid_parameter,  // refused before anything was sent
    queue_full,         // nothing was queued: the send queue is full; the connection stays up
};

// Largest fragment of a reliable packet that fits a TCP frame of
// `frame_max_bytes` with room for the envelope and the peer packet header.
// False when such frames are too small to carry one byte.
bool reliable_fragment_size(uint32_t frame_max_bytes, size_t& fragment_size);

// What sending needs to know about the owner's connection.
struct PeerPacketSendContext {
    bool connected = false;  // connected, with both transports present
    int32_t own_slot = 0;
    std::vector<int32_t> room_slots;     // every slot of the roster, ours included
    uint32_t frame_max_bytes = 0;        // of the TCP transport
    uint32_t udp_payload_max_bytes = 0;  // of the UDP transport
    uint64_t session_nonce = 0;
};

// The sending side: each call takes one sequence number and one message id,
// shared by all fragments of its packet. Both counters last as long as the
// object, so receivers never see a sender's sequences go backwards.
class PeerPacketSender {
public:
    // `target`: 0 everyone, a slot, or -slot for everyone but that slot.
    // `transfer_mode`: 0 unreliable, 1 unreliable ordered (both over UDP,
    // never split), 2 reliable (over TCP, split to fit its frames).
    SendPacketResult send_packet(const PeerPacketSendContext& context, int64_t target,
                                 const std::vector<uint8_t>& packet, int64_t transfer_mode, PeerPacketOwner& owner);
    // The checks send_packet makes before it sends anything: ok, or
    // invalid_parameter. Takes no sequence number or message id.
    static SendPacketResult check_packet(const PeerPacketSendContext& context, int64_t target, size_t size,
                                         int64_t transfer_mode);

    uint32_t last_sequence() const;
    uint32_t next_message_id() const { return next_message_id_; }

private:
    static SendPacketResult plan(const PeerPacketSendContext& context, int64_t target, size_t size,
                                 int64_t transfer_mode, size_t& fragment_size, size_t& fragment_count);

    std::unordered_map<int32_t, uint32_t> send_sequences_;  // per channel; only 0 is used
    uint32_t next_message_id_ = 1;
};

}  // namespace zeq::network
