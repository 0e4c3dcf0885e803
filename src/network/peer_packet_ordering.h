#pragma once

#include <cstdint>
#include <unordered_map>

namespace zeq::network {

// The highest accepted sequence of unreliable-ordered packets per sender.
// Kept for the owner's whole life: a sender's sequences keep growing across
// reconnects, so forgetting them would let stale packets through.
class OrderedSequences {
public:
    // True when `sequence` is above the last accepted one from `sender_slot`
    // (0 when none yet, so sequence 0 never passes); it is then recorded.
    bool accept(int32_t sender_slot, uint32_t sequence);
    uint32_t last_accepted(int32_t sender_slot) const;

private:
    // Sender slot in the upper 32 bits, the channel (only 0) in the lower.
    static uint64_t key(int32_t sender_slot);

    std::unordered_map<uint64_t, uint32_t> last_;
};

}  // namespace zeq::network
