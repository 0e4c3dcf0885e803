#pragma once

// Which datagrams of one session the relay has had already. Every peer
// packet a player sends carries a sequence number from one counter that
// grows for the player's whole life, whatever its transfer mode (the
// reliable packets over TCP take numbers from it too, so the numbers seen
// here have gaps). A copy of an earlier datagram, sent again from anywhere,
// carries a number the relay has seen or one far behind the newest.
//
// The window remembers the newest number and which of the kSpan numbers up
// to it arrived, so that datagrams the network reordered still pass once.

#include <array>
#include <cstddef>
#include <cstdint>

#include "relay/routing.h"

namespace zeq::relay {

class ReplayWindow {
public:
    // Numbers this far behind the newest are too old to tell from a copy.
    static constexpr uint32_t kSpan = 1024;

    enum class Verdict {
        newer,   // beyond everything seen so far
        unseen,  // behind the newest, inside the window, not seen yet
        seen,    // seen already, or too far behind to tell; also 0, which no packet carries
    };
    Verdict check(uint32_t sequence) const;
    // Records `sequence` as seen; one beyond the newest becomes the newest.
    void mark(uint32_t sequence);
    uint32_t newest() const { return newest_; }

private:
    static constexpr size_t kWords = kSpan / 64;
    // Bit i of the window stands for the number newest_ - i.
    bool bit(uint32_t behind) const { return (bits_[behind / 64] >> (behind % 64)) & 1u; }
    void set_bit(uint32_t behind) { bits_[behind / 64] |= uint64_t{1} << (behind % 64); }
    void shift(uint32_t by);

    uint32_t newest_ = 0;
    std::array<uint64_t, kWords> bits_{{1}};  // 0 counts as seen from the start
};

// The sequence number of the peer packet that the envelope of `decision`
// carries: a P2P envelope whose payload starts with a peer packet header.
// False for anything else.
bool peer_packet_sequence(const uint8_t* envelope, size_t size, const RouteDecision& decision, uint32_t& sequence);

}  // namespace zeq::relay
