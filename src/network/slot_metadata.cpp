/*
 * Checks a server-issued slot assignment. Both slots are range-checked first, then one pass over
 * the roster rejects empty or repeated ids and out-of-range or repeated slots.
 */
#include "network/slot_metadata.h"

#include <bitset>
#include <set>
#include <string>

namespace zeq::network {

bool validate_slot_metadata(uint8_t player_slot, uint8_t host_slot, const std::vector<SlotAssignment>& roster) {
    if (player_slot < 1 || player_slot > kMaxSlot || host_slot != kHostSlot) {
        return false;
    }
    if (roster.empty() || roster.size() > kMaxSlot) {
        return false;
    }
    std::bitset<kMaxSlot + 1> slots_seen;
    std::set<std::string> ids_seen;
    for (const SlotAssignment& entry : roster) {
        if (entry.player_id.empty() || !ids_seen.insert(entry.player_id).second) {
            return false;
        }
        if (entry.slot < 1 || entry.slot > kMaxSlot || slots_seen.test(entry.slot)) {
            return false;
        }
        slots_seen.set(entry.slot);
    }
    // The roster must hold both the player's own slot and the host slot; e.g. player 3 with roster
    // slots {1, 2} fails.
    return slots_seen.test(player_slot) && slots_seen.test(kHostSlot);
}

}  // namespace zeq::network
