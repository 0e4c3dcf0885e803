/*
 * Compares what the TCP and UDP transports were told about slots, so the caller can tell whether
 * both carry the same roster.
 */
#include "multiplayer/slot_metadata_match.h"

#include <algorithm>

namespace zeq::network {

bool slot_metadata_match(const NetworkTransport& tcp, const NetworkTransport& udp) {
    if (tcp.selected_envelope_version() != udp.selected_envelope_version() || tcp.player_slot() != udp.player_slot() ||
        tcp.host_slot() != udp.host_slot()) {
        return false;
    }
    const std::vector<SlotAssignment>& reliable = tcp.player_slots();
    const std::vector<SlotAssignment>& unreliable = udp.player_slots();
    // The roster test has two parts: equal sizes, and every TCP entry found somewhere on the UDP
    // side. Order is ignored, and each lookup is a linear scan.
    if (reliable.size() != unreliable.size()) {
        return false;
    }
    return std::all_of(reliable.begin(), reliable.end(), [&](const SlotAssignment& entry) {
        return std::find(unreliable.begin(), unreliable.end(), entry) != unreliable.end();
    });
}

}  // namespace zeq::network
