/*
 * Turns one game packet into peer packet frames and hands them to the owner's transports. plan
 * checks the connection, size, mode and target, and works out how the packet is split.
 * check_packet runs only plan. send_packet also stamps a header with the next sequence and message
 * id and encodes the target's envelope once. For reliable packets it then checks that the queue
 * can take every fragment, and finally builds and sends the frames in order. Any send status other
 * than ok or queue_full ends the connection.
 */
#include "network/peer_packet_sender.h"

#include <algorithm>
#include <string>

#include "network/network_transport.h"
#include "network/peer_packet_addressing.h"
#include "network/peer_packet_header.h"

namespace zeq::network {
namespace {

// Of a TCP frame, 2048 bytes are kept for framing and the envelope and a
// quarter of the rest as margin; the peer packet header comes out of what
// remains, and no fragment is larger than 32 KiB.
constexpr uint64_t kFrameReserveBytes = 2048;
constexpr size_t kMaxFragmentBytes = 32768;
// Sequences are kept per channel, but every packet uses channel 0.
constexpr int32_t kChannel = 0;

// The 64-bit target is compared against each 32-bit roster slot.
bool contains(const std::vector<int32_t>& slots, int64_t slot) {
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

}  // namespace

// The usable space is three quarters of what is left after the reserve. For example, a 65536-byte
// frame gives (65536 − 2048) × 3 / 4 = 47616 bytes; that is less the header, then capped at 32768.
bool reliable_fragment_size(uint32_t frame_max_bytes, size_t& fragment_size) {
    // At or below the reserve, the unsigned subtraction below would wrap around.
    if (frame_max_bytes <= kFrameReserveBytes) {
        return false;
    }
    const uint64_t usable = 3 * (frame_max_bytes - kFrameReserveBytes) / 4;
    // The result is also false when the header alone fills the usable part and leaves no room for
    // a byte of data.
    if (usable <= kPeerPacketHeaderBytes) {
        return false;
    }
    fragment_size = static_cast<size_t>(std::min<uint64_t>(usable - kPeerPacketHeaderBytes, kMaxFragmentBytes));
    return true;
}

uint32_t PeerPacketSender::last_sequence() const {
    auto found = send_sequences_.find(kChannel);
    // Returns 0 before the first send, since the pre-increment in send_packet makes the first
    // sequence 1.
    return found == send_sequences_.end() ? 0 : found->second;
}

SendPacketResult PeerPacketSender::plan(const PeerPacketSendContext& context, int64_t target, size_t size,
                                        int64_t transfer_mode, size_t& fragment_size, size_t& fragment_count) {
    if (!context.connected) {
        return SendPacketResult::invalid_parameter;
    }
    if (size == 0 || size > kMaxPeerPacketBytes) {
        return SendPacketResult::invalid_parameter;
    }
    if (transfer_mode < kTransferUnreliable || transfer_mode > kTransferReliable) {
        return SendPacketResult::invalid_parameter;
    }
    // A positive target must be another member of the roster. Zero and negative targets go on to
    // the next check.
    if (target > 0 && (target == context.own_slot || !contains(context.room_slots, target))) {
        return SendPacketResult::invalid_parameter;
    }
    if (!target_reaches_anyone(target, context.own_slot, context.room_slots)) {
        return SendPacketResult::invalid_parameter;
    }
    const bool reliable = transfer_mode == kTransferReliable;
    // Unreliable packets keep fragment_size equal to size, which makes fragment_count 1.
    fragment_size = size;  // unreliable packets are never split
    if (reliable && !reliable_fragment_size(context.frame_max_bytes, fragment_size)) {
        return SendPacketResult::invalid_parameter;
    }
    // This is ceiling division. For example, a 70000-byte reliable packet with 32768-byte
    // fragments needs 3 fragments.
    fragment_count = (size + fragment_size - 1) / fragment_size;
    if (fragment_count == 0 || fragment_count > kMaxPeerPacketFragments) {
        return SendPacketResult::invalid_parameter;
    }
    // An unreliable packet travels as one datagram, so its payload plus the header must fit the
    // UDP limit.
    if (!reliable && size + kPeerPacketHeaderBytes > context.udp_payload_max_bytes) {
        return SendPacketResult::invalid_parameter;
    }
    return SendPacketResult::ok;
}

SendPacketResult PeerPacketSender::check_packet(const PeerPacketSendContext& context, int64_t target, size_t size,
                                                int64_t transfer_mode) {
    size_t fragment_size = 0;
    size_t fragment_count = 0;
    return plan(context, target, size, transfer_mode, fragment_size, fragment_count);
}

SendPacketResult PeerPacketSender::send_packet(const PeerPacketSendContext& context, int64_t target,
                                               const std::vector<uint8_t>& packet, int64_t transfer_mode,
                                               PeerPacketOwner& owner) {
    const size_t size = packet.size();
    size_t fragment_size = 0;
    size_t fragment_count = 0;
    const SendPacketResult checked = plan(context, target, size, transfer_mode, fragment_size, fragment_count);
    if (checked != SendPacketResult::ok) {
        return checked;
    }
    const bool reliable = transfer_mode == kTransferReliable;

    PeerPacketHeader header;
    header.kind = kPeerPacketData;
    header.transfer_mode = static_cast<uint8_t>(transfer_mode);
    header.sequence = ++send_sequences_[kChannel];
    // Both counters advance before the envelope and queue checks. A send that then fails with
    // queue_full, invalid_parameter or connection_error still uses up one sequence and one message
    // id.
    header.message_id = next_message_id_++;
    header.fragment_count = static_cast<uint16_t>(fragment_count);
    header.total_length = static_cast<uint32_t>(size);
    header.session_nonce = context.session_nonce;

    // Every fragment has the same envelope header: it is encoded once, and
    // each frame is that header, the peer packet header and the fragment,
    // written in place.
    std::vector<uint8_t> frame;
    std::string error;
    const DataPlaneEnvelope envelope = address_peer_packet(target, context.own_slot, context.room_slots, {});
    if (!encode_envelope(envelope, frame, error)) {
        return SendPacketResult::invalid_parameter;
    }
    // The encoded envelope's length. Each fragment cuts `frame` back to this before appending its
    // own header and data.
    const size_t envelope_header = frame.size();
    // A reliable packet is queued whole or not at all: fragments left behind
    // by a full queue would travel for nothing (the game sends the packet
    // again) and pin a reassembly at every receiver until it expires.
    if (reliable) {
        // The queue bytes for the whole packet: each fragment adds the envelope and the peer
        // header. For example, 3 fragments of 70000 bytes need 3 × (E + H) + 70000.
        const uint64_t frame_bytes =
            static_cast<uint64_t>(fragment_count) * (envelope_header + kPeerPacketHeaderBytes) + size;
        // `later` becomes queue_full and leaves the connection up. `never` becomes
        // invalid_parameter. In both cases nothing has been sent.
        switch (owner.reliable_queue_room(fragment_count, frame_bytes)) {
        case QueueRoom::now:
            break;
        case QueueRoom::later:
            return SendPacketResult::queue_full;
        case QueueRoom::never:
            return SendPacketResult::invalid_parameter;
        }
    }
    // Reserving once for the largest frame lets the resize and append in the loop reuse the same
    // storage.
    frame.reserve(envelope_header + kPeerPacketHeaderBytes + std::min(size, fragment_size));
    for (size_t index = 0; index < fragment_count; ++index) {
        const size_t begin = index * fragment_size;
        // The last fragment takes the remainder: for 70000 bytes that is 70000 − 2 × 32768 = 4464.
        const size_t length = std::min(size - begin, fragment_size);
        header.fragment_index = static_cast<uint16_t>(index);
        frame.resize(envelope_header);
        append_peer_packet(header, packet.data() + begin, length, frame);
        const SendStatus sent = reliable ? owner.send_reliably(frame, error) : owner.send_unreliably(frame, error);
        // A full queue part-way through returns without ending the connection, and fragments
        // already handed over are not taken back.
        if (sent == SendStatus::queue_full) {
            return SendPacketResult::queue_full;
        }
        if (sent != SendStatus::ok) {
            // Any other status ends the connection with the transport's error text and stops
            // sending.
            owner.end_connection(error, false);
            return SendPacketResult::connection_error;
        }
    }
    return SendPacketResult::ok;
}

}  // namespace zeq::network
