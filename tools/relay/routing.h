#pragma once

// Where the relay sends one envelope. Pure: no sockets, no rooms, only the
// sender's slot and which slots the room's roster holds, so that every rule
// can be checked directly.

#include <cstddef>
#include <cstdint>

namespace zeq::relay {

// One bit per slot: bit (s - 1) stands for slot s, as in an envelope's target mask.
using SlotMask = uint64_t;

inline SlotMask slot_bit(uint8_t slot) { return slot >= 1 && slot <= 64 ? SlotMask{1} << (slot - 1) : 0; }

enum class RouteVerdict {
    forward,        // send the bytes, unchanged, to `recipients`
    keepalive,      // the sender is alive; nothing is forwarded
    undecodable,    // not a valid envelope: dropped
    forged_source,  // the envelope claims another sender: dropped
};

struct RouteDecision {
    RouteVerdict verdict = RouteVerdict::undecodable;
    SlotMask recipients = 0;  // only with `forward`; never the sender, never outside the roster
    // What the header said, once it decoded: the envelope's message kind and
    // where its payload starts.
    uint8_t message_kind = 0;
    size_t payload_offset = 0;
};

// Decides the fate of the `size` bytes at `data` that the player in
// `sender_slot` sent, in a room whose roster holds the slots of `roster`.
// Route kind 0 goes to the host (slot 1), 1 to every other player, 2 to the
// target slot, 3 to the slots of the target mask. Nobody gets their own
// envelope back, and slots the roster does not hold get nothing.
RouteDecision route_envelope(const uint8_t* data, size_t size, uint8_t sender_slot, SlotMask roster);

}  // namespace zeq::relay
