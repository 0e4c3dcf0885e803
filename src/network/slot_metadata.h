#pragma once

#include <cstdint>
#include <vector>

#include "network/network_transport.h"

namespace zeq::network {

inline constexpr uint8_t kMaxSlot = 64;
inline constexpr uint8_t kHostSlot = 1;

// True when the slots a server handed out can be trusted: the player's slot is
// 1..64, the host is slot 1, the roster has 1 to 64 entries with distinct
// non-empty player ids and distinct slots 1..64, and it holds both the
// player's slot and slot 1.
bool validate_slot_metadata(uint8_t player_slot, uint8_t host_slot, const std::vector<SlotAssignment>& roster);

}  // namespace zeq::network
