/*
 * Detects repeated datagrams for a session. ReplayWindow keeps a bitmap of recent sequence numbers
 * counted back from the newest: check only judges a number and mark records it, so a caller checks
 * first and marks once it accepts. SeenDigests remembers a fixed number of hashes for datagrams
 * without a sequence. stamp_datagram decides which of the two applies to a datagram.
 */
#include "relay/replay_window.h"

#include "network/data_plane_envelope.h"
#include "network/peer_packet_header.h"

namespace zeq::relay {

ReplayWindow::Verdict ReplayWindow::check(uint32_t sequence) const {
    if (sequence > newest_) {
        return Verdict::newer;
    }
    const uint32_t behind = newest_ - sequence;
    // A number kSpan or more behind the newest can no longer be told apart, so it counts as seen.
    if (behind >= kSpan || bit(behind)) {
        return Verdict::seen;
    }
    return Verdict::unseen;
}

void ReplayWindow::mark(uint32_t sequence) {
    if (sequence > newest_) {
        shift(sequence - newest_);
        newest_ = sequence;
        set_bit(0);
        return;
    }
    const uint32_t behind = newest_ - sequence;
    if (behind < kSpan) {
        set_bit(behind);
    }
}

// Moves every bit up by `by` positions, so a bit's index stays its distance from the new newest.
// By 70, for instance, each word takes the word one below shifted left by 6, plus the top 6 bits
// of the word two below. Going from the top word down reads each source before it is overwritten.
void ReplayWindow::shift(uint32_t by) {
    if (by >= kSpan) {
        bits_.fill(0);
        return;
    }
    const size_t words = by / 64;
    const unsigned spill = by % 64;
    for (size_t to = kWords; to-- > 0;) {
        uint64_t value = 0;
        if (to >= words) {
            const size_t from = to - words;
            value = bits_[from] << spill;
            // spill != 0 avoids a shift by 64, which C++ leaves undefined.
            if (spill != 0 && from > 0) {
                value |= bits_[from - 1] >> (64 - spill);
            }
        }
        bits_[to] = value;
    }
}

bool SeenDigests::contains(uint64_t digest) const {
    for (const uint64_t seen : ring_) {
        if (seen == digest) {
            return true;
        }
    }
    return false;
}

// Fills up to kRemembered entries, then overwrites the oldest in turn. contains scans them all.
void SeenDigests::add(uint64_t digest) {
    if (ring_.size() < kRemembered) {
        ring_.push_back(digest);
        return;
    }
    ring_[next_] = digest;
    next_ = (next_ + 1) % kRemembered;
}

DatagramStamp stamp_datagram(const uint8_t* envelope, size_t size, const RouteDecision& decision) {
    namespace net = zeq::network;
    DatagramStamp stamp;
    net::PeerPacketHeader header;
    // The offset check comes first so that size - payload_offset cannot wrap around.
    if (decision.message_kind == net::kMessageKindP2p && decision.payload_offset <= size &&
        net::read_peer_packet_header(envelope + decision.payload_offset, size - decision.payload_offset, header)) {
        stamp.has_sequence = true;
        stamp.sequence = header.sequence;
        return stamp;
    }
    // FNV-1a: what matters is that two different envelopes of one session
    // get the same digest only by a 1 in 2^64 chance.
    uint64_t digest = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) {
        digest = (digest ^ envelope[i]) * 0x100000001b3ull;
    }
    stamp.digest = digest;
    return stamp;
}

}  // namespace zeq::relay
