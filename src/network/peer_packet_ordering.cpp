/*
 * Keeps each sender's last accepted sequence in one map keyed by slot and channel; accept compares
 * and records through a single lookup.
 */
#include "network/peer_packet_ordering.h"

namespace zeq::network {

uint64_t OrderedSequences::key(int32_t sender_slot) {
    constexpr uint64_t channel = 0;
    return (static_cast<uint64_t>(static_cast<uint32_t>(sender_slot)) << 32) | channel;
}

bool OrderedSequences::accept(int32_t sender_slot, uint32_t sequence) {
    uint32_t& last = last_[key(sender_slot)];
    // Equal counts as stale, so a repeated packet is refused too.
    if (sequence <= last) {
        return false;
    }
    last = sequence;
    return true;
}

uint32_t OrderedSequences::last_accepted(int32_t sender_slot) const {
    auto found = last_.find(key(sender_slot));
    return found == last_.end() ? 0 : found->second;
}

}  // namespace zeq::network
