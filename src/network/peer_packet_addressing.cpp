/*
 * Turns the engine's target-peer number into a routed P2P envelope around a peer packet.
 * address_peer_packet picks the route kind from the sign and size of the target. For a negative
 * target it builds a bit mask of room slots through mask_for, which target_reaches_anyone also
 * uses to tell beforehand whether that mask would name anyone.
 */
#include "network/peer_packet_addressing.h"

#include "network/slot_metadata.h"

namespace zeq::network {
namespace {

// A slot the envelope header cannot hold becomes 255, which the encoder refuses.
uint8_t envelope_slot(int64_t slot) { return slot >= 0 && slot <= kMaxSlot ? static_cast<uint8_t>(slot) : 255; }

// Every room slot but our own and -target; s + target == 0 says s == -target
// without negating target (which could overflow).
uint64_t mask_for(int64_t target, int32_t own_slot, const std::vector<int32_t>& room_slots) {
    uint64_t mask = 0;
    for (int32_t slot : room_slots) {
        if (slot >= 1 && slot <= kMaxSlot && slot != own_slot && static_cast<int64_t>(slot) + target != 0) {
            // Slot s sets bit s - 1, so for target -3, own slot 1 and room {1, 2, 3, 4} only slots
            // 2 and 4 remain, giving mask 0b1010 (10).
            mask |= uint64_t{1} << (slot - 1);
        }
    }
    return mask;
}

}  // namespace

bool target_reaches_anyone(int64_t target, int32_t own_slot, const std::vector<int32_t>& room_slots) {
    // Non-negative targets are not checked against the room; only a mask can come out empty.
    return target >= 0 || mask_for(target, own_slot, room_slots) != 0;
}

DataPlaneEnvelope address_peer_packet(int64_t target, int32_t own_slot, const std::vector<int32_t>& room_slots,
                                      std::vector<uint8_t> peer_packet) {
    DataPlaneEnvelope envelope;
    envelope.flags = 0;
    envelope.message_kind = kMessageKindP2p;
    envelope.source_slot = envelope_slot(own_slot);
    envelope.p2p_metadata = kP2pMetadataKtpv;
    envelope.has_fragment = false;
    envelope.payload = std::move(peer_packet);
    if (target == 0) {
        envelope.route_kind = kRouteBroadcast;
    } else if (target == 1) {
        envelope.route_kind = kRouteRoomHost;
    } else if (target > 1) {
        envelope.route_kind = kRouteDirect;
        // A target above kMaxSlot is written as slot 0 rather than clipped to a real slot.
        envelope.target_slot = target <= kMaxSlot ? static_cast<uint8_t>(target) : 0;
    } else {
        envelope.route_kind = kRouteTargetMask;
        envelope.target_mask = mask_for(target, own_slot, room_slots);
    }
    return envelope;
}

}  // namespace zeq::network
