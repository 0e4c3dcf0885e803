#pragma once

// The bodies the soak players send. A packet of kTagBytes or more carries a
// tag (marker, sender, transfer mode, sequence number and a hash over the tag
// fields, the size and the rest of the body), so a receiver can tell who sent
// it, which one it is and whether it arrived intact. A smaller packet has no
// room for a tag: its bytes follow from (sender, sequence, size), and the
// ledger matches it by those against what the sender logged.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zeq::soak {

inline constexpr size_t kTagBytes = 16;

struct PacketTag {
    uint8_t sender = 0;  // player index
    uint8_t mode = 0;    // transfer mode
    uint32_t sequence = 0;
};

// The body of packet `sequence` of `sender`, `size` bytes (1 or more).
std::vector<uint8_t> make_packet(uint8_t sender, uint8_t mode, uint32_t sequence, size_t size);

enum class TagRead {
    intact,    // a tag whose hash matches the bytes; `tag` is filled
    corrupt,   // looks tagged, but the hash or the fields do not match
    untagged,  // shorter than a tag
};
TagRead read_tag(const std::vector<uint8_t>& packet, PacketTag& tag);

// True when `packet` is exactly the untagged packet (`sender`, `sequence`) of
// its size.
bool is_small_packet(const std::vector<uint8_t>& packet, uint8_t sender, uint32_t sequence);

}  // namespace zeq::soak
