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
// Datagrams that carry no peer packet are told apart by their content
// instead (SeenDigests).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// The datagrams without a sequence number that a session has had, by a
// 64-bit digest of their envelope: the last kRemembered of them. Only
// clients that send no peer packets send such datagrams; the memory is
// taken with the first one.
class SeenDigests {
public:
    static constexpr size_t kRemembered = 1024;

    bool contains(uint64_t digest) const;
    void add(uint64_t digest);

private:
    std::vector<uint64_t> ring_;
    size_t next_ = 0;
};

// What tells one of a session's datagrams from a copy of an earlier one:
// the sequence number of its peer packet or, without one, a digest of the
// whole envelope.
struct DatagramStamp {
    bool has_sequence = false;
    uint32_t sequence = 0;
    uint64_t digest = 0;  // only without a sequence number
};

// The stamp of the envelope of `decision`: the sequence number when it is a
// P2P envelope whose payload starts with a peer packet header.
DatagramStamp stamp_datagram(const uint8_t* envelope, size_t size, const RouteDecision& decision);

}  // namespace zeq::relay
