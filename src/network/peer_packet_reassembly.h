#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "network/peer_packet_header.h"

namespace zeq::network {

// Bounds on what other players can make us buffer: entries, their declared
// sizes together, and how long an incomplete message may wait.
inline constexpr size_t kMaxPartialMessages = 256;
inline constexpr uint64_t kMaxReassemblyBytes = 33554432;
inline constexpr int64_t kPartialMessageLifetimeNs = 30000000000;

struct PartialMessage {
    uint32_t total_length = 0;
    uint32_t received_bytes = 0;
    uint16_t fragment_count = 0;
    uint16_t received_fragments = 0;
    std::vector<bool> arrived;  // one per index
    // Fragments arrive in order over one TCP stream, so they are appended
    // where the packet is being built: `joined` holds fragments 0 to
    // joined_fragments - 1. One that comes early waits in its slot of
    // `early` (sized on the first such fragment) until the gap before it closes.
    std::vector<uint8_t> joined;
    uint16_t joined_fragments = 0;
    std::vector<std::vector<uint8_t>> early;
    int64_t first_seen = 0;  // monotonic ns
};

// Reliable messages being put back together, keyed by (sender slot, message id).
class PeerPacketReassembly {
public:
    // Takes one fragment whose header has passed the data checks (count
    // 1..4096, index below count, total 1..16 MiB, 1..total payload bytes).
    // True when it completed its message: `packet` then holds the joined
    // bytes and the entry is gone. Anything that does not fit, mismatches or
    // repeats a fragment is dropped; the latter two erase the entry.
    bool add_fragment(int32_t sender_slot, const PeerPacketHeader& header, const uint8_t* payload, size_t size,
                      int64_t now, std::vector<uint8_t>& packet);

    // Erases every entry whose first fragment came more than 30 s before `now`.
    void expire(int64_t now);
    void clear();

    size_t partial_count() const { return partial_.size(); }
    uint64_t reassembly_bytes() const { return bytes_; }
    // Messages given up: refused, contradicted, incomplete or expired.
    uint64_t dropped_messages() const { return dropped_; }
    const PartialMessage* find(int32_t sender_slot, uint32_t message_id) const;

private:
    using Key = std::pair<int32_t, uint32_t>;
    using Entries = std::map<Key, PartialMessage>;

    Entries::iterator erase(Entries::iterator entry);

    Entries partial_;
    uint64_t bytes_ = 0;  // sum of the declared total lengths
    uint64_t dropped_ = 0;
};

}  // namespace zeq::network
