#include "relay/replay_window.h"

#include "network/data_plane_envelope.h"
#include "network/peer_packet_header.h"

namespace zeq::relay {

ReplayWindow::Verdict ReplayWindow::check(uint32_t sequence) const {
    if (sequence > newest_) {
        return Verdict::newer;
    }
    const uint32_t behind = newest_ - sequence;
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
            if (spill != 0 && from > 0) {
                value |= bits_[from - 1] >> (64 - spill);
            }
        }
        bits_[to] = value;
    }
}

bool peer_packet_sequence(const uint8_t* envelope, size_t size, const RouteDecision& decision, uint32_t& sequence) {
    namespace net = zeq::network;
    net::PeerPacketHeader header;
    if (decision.verdict != RouteVerdict::forward || decision.message_kind != net::kMessageKindP2p ||
        decision.payload_offset > size ||
        !net::read_peer_packet_header(envelope + decision.payload_offset, size - decision.payload_offset, header)) {
        return false;
    }
    sequence = header.sequence;
    return true;
}

}  // namespace zeq::relay
