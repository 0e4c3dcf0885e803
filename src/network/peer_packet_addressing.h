#pragma once

#include <cstdint>
#include <vector>

#include "network/data_plane_envelope.h"

namespace zeq::network {

// Wraps a peer packet into a P2P envelope from `own_slot` ("KTPV" metadata,
// no fragment metadata) routed by the engine's target peer:
//   0 broadcast, 1 the room host, 2..64 that slot directly, and -p every
//   slot of `room_slots` except our own and p (a target mask).
// Values the envelope cannot carry (a slot above 64, an empty mask) are left
// in so that encoding refuses the envelope.
// False when `target` names nobody: a target mask (-p) that leaves no slot
// of `room_slots` but our own and p.
bool target_reaches_anyone(int64_t target, int32_t own_slot, const std::vector<int32_t>& room_slots);

DataPlaneEnvelope address_peer_packet(int64_t target, int32_t own_slot, const std::vector<int32_t>& room_slots,
                                      std::vector<uint8_t> peer_packet);

}  // namespace zeq::network
