#include <utility>

#include "multiplayer/peer_packet_session.h"

namespace zeq::network {
namespace {

constexpr int32_t kHostSlot = 1;

}  // namespace

PeerPacketSession::PeerPacketSession(PeerPacketOwner& owner, MonotonicClock clock, RandomSource random)
    : owner_(owner), clock_(std::move(clock)), random_(std::move(random)) {}

void PeerPacketSession::receive_any(int32_t sender_slot, const uint8_t* data, size_t size, bool reliable) {
    PeerPacketHeader header;
    if (!read_peer_packet_header(data, size, header)) {
        return;
    }
    if (header.transfer_mode > kTransferReliable || reliable != (header.transfer_mode == kTransferReliable)) {
        return;
    }
    switch (header.kind) {
    case kPeerPacketHostAnnouncement:
        // The host knows its own nonce; only slot 1 may set ours.
        if (reliable && sender_slot == kHostSlot && owner_.own_slot() != kHostSlot && header.session_nonce != 0) {
            learn_session_nonce(header.session_nonce);
        }
        return;
    case kPeerPacketDisconnectNotice:
        if (reliable && sender_slot == kHostSlot && session_nonce_ != 0 && header.session_nonce == session_nonce_) {
            owner_.end_connection(kDisconnectedByServer, true);
        }
        return;
    case kPeerPacketPresence:
    case kPeerPacketPresenceAnswer:
        if (reliable && sender_slot != owner_.own_slot()) {
            if (header.kind == kPeerPacketPresence) {
                receive_presence(sender_slot, header.session_nonce);
            } else if (session_nonce_ != 0 && header.session_nonce == session_nonce_) {
                mark_ready(sender_slot);
            }
        }
        return;
    case kPeerPacketData:
        if (session_nonce_ == 0 && header.session_nonce != 0) {
            // Sent by a player who already has the nonce we are about to
            // learn: reliable data waits for the announcement.
            if (reliable) {
                keep_early(sender_slot, data, size);
            } else {
                ++early_counters_.unreliable_dropped;
            }
            return;
        }
        receive_data(sender_slot, header, data + kPeerPacketHeaderBytes, size - kPeerPacketHeaderBytes);
        return;
    default:
        return;
    }
}

void PeerPacketSession::receive_data(int32_t sender_slot, const PeerPacketHeader& header, const uint8_t* payload,
                                     size_t size) {
    // Data from before the host's announcement, or from an older session of
    // the room, carries another nonce.
    if (session_nonce_ == 0 || header.session_nonce != session_nonce_) {
        return;
    }
    // Data with our nonce says its sender is there as well as a presence
    // would; the owner hears so before the data itself. A ready sender is
    // never ourselves (mark_ready refuses the own slot), so only the others
    // are asked about.
    if (!ready_.test(static_cast<size_t>(sender_slot))) {
        if (sender_slot == owner_.own_slot()) {
            return;
        }
        const uint64_t epoch = epoch_;
        mark_ready(sender_slot);
        if (!same_session(epoch)) {
            return;
        }
    }
    if (header.fragment_count == 0 || header.fragment_count > kMaxPeerPacketFragments ||
        header.fragment_index >= header.fragment_count) {
        return;
    }
    // The sequence counts as seen even if a later check drops the packet.
    if (header.transfer_mode == kTransferUnreliableOrdered && !ordered_.accept(sender_slot, header.sequence)) {
        ++drop_counters_.out_of_order;
        return;
    }
    if (header.total_length == 0 || header.total_length > kMaxPeerPacketBytes) {
        return;
    }
    if (size == 0 || size > header.total_length) {
        return;
    }

    if (header.fragment_count == 1) {
        if (size == header.total_length) {
            owner_.deliver_view(payload, size, sender_slot, header.transfer_mode);
        }
        return;
    }
    // Only reliable packets are split; a lost unreliable fragment would pin
    // its message until expiry.
    if (header.transfer_mode != kTransferReliable) {
        return;
    }
    std::vector<uint8_t> packet;
    if (reassembly_.add_fragment(sender_slot, header, payload, size, clock_(), packet)) {
        owner_.deliver(std::move(packet), sender_slot, kTransferReliable);
    }
}

void PeerPacketSession::keep_early(int32_t sender_slot, const uint8_t* data, size_t size) {
    if (early_.size() >= kMaxEarlyPackets || size > kMaxEarlyBytes - early_bytes_) {
        ++early_counters_.reliable_dropped;
        return;
    }
    early_.push_back(EarlyPacket{sender_slot, std::vector<uint8_t>(data, data + size)});
    early_bytes_ += size;
    ++early_counters_.reliable_kept;
}

// Kept packets go through the usual checks now that the nonce is known;
// those of another session are dropped there, and so are those of a player
// who has left meanwhile.
void PeerPacketSession::replay_early() {
    const uint64_t epoch = epoch_;
    while (!early_.empty() && same_session(epoch)) {
        EarlyPacket packet = std::move(early_.front());
        early_.pop_front();
        early_bytes_ -= packet.bytes.size();
        PeerPacketHeader header;
        if (!read_peer_packet_header(packet.bytes.data(), packet.bytes.size(), header)) {
            continue;
        }
        if (header.session_nonce != session_nonce_) {
            ++early_counters_.reliable_dropped;
            continue;
        }
        if (!owner_.in_room(packet.sender_slot)) {
            continue;
        }
        receive_data(packet.sender_slot, header, packet.bytes.data() + kPeerPacketHeaderBytes,
                     packet.bytes.size() - kPeerPacketHeaderBytes);
    }
}

void PeerPacketSession::expire() { reassembly_.expire(clock_()); }

void PeerPacketSession::reset() {
    session_nonce_ = 0;
    reassembly_.clear();
    last_announce_at_ = 0;
    ready_.reset();
    early_.clear();
    early_bytes_ = 0;
    waiting_controls_.clear();
    ++epoch_;
}

}  // namespace zeq::network
