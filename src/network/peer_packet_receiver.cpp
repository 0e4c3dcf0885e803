/*
 * Checks and dispatches each peer packet for one session. First the header is read, and the
 * transfer mode must match the transport the packet came on. Host announcements from slot 1 set
 * the session nonce, and a disconnect notice from slot 1 that carries that nonce ends the
 * connection. Data packets are filtered by nonce, sender, fragment fields and lengths. An unsplit
 * packet then goes straight to the owner, and reliable fragments go through reassembly. expire and
 * reset use the same clock and clear the partial messages that reassembly holds.
 */
#include <utility>

#include "network/peer_packet_session.h"

namespace zeq::network {
namespace {

// Slot 1 is the host. Only it may announce the nonce or send a disconnect notice.
constexpr int32_t kHostSlot = 1;

}  // namespace

PeerPacketSession::PeerPacketSession(PeerPacketOwner& owner, MonotonicClock clock,
                                     RandomSource random)
    : owner_(owner), clock_(std::move(clock)), random_(std::move(random)) {}

void PeerPacketSession::receive(int32_t sender_slot, const uint8_t* data, size_t size,
                                bool reliable) {
    PeerPacketHeader header;
    if (!read_peer_packet_header(data, size, header)) {
        return;
    }
    // Modes above kTransferReliable are dropped. A reliable-mode header must come on a reliable
    // frame and lower modes on unreliable ones, so mode kTransferReliable arriving with `reliable`
    // false is dropped.
    if (header.transfer_mode > kTransferReliable ||
        reliable != (header.transfer_mode == kTransferReliable)) {
        return;
    }
    switch (header.kind) {
    case kPeerPacketHostAnnouncement:
        // The host knows its own nonce; only slot 1 may set ours.
        if (reliable && sender_slot == kHostSlot && owner_.own_slot() != kHostSlot &&
            header.session_nonce != 0) {
            // A nonce of 0 is refused above because 0 means no session. A later announcement
            // replaces the stored nonce.
            session_nonce_ = header.session_nonce;
        }
        return;
    case kPeerPacketDisconnectNotice:
        // The notice counts only once a nonce is known and only if it carries that nonce, so one
        // from an older session of the room does not end this one.
        if (reliable && sender_slot == kHostSlot && session_nonce_ != 0 &&
            header.session_nonce == session_nonce_) {
            owner_.end_connection(kDisconnectedByServer, true);
        }
        return;
    case kPeerPacketData:
        // The payload starts right after the fixed-size header, and its length is the frame size
        // less that header.
        receive_data(sender_slot, header, data + kPeerPacketHeaderBytes,
                     size - kPeerPacketHeaderBytes);
        return;
    default:
        return;
    }
}

void PeerPacketSession::receive_data(int32_t sender_slot, const PeerPacketHeader& header,
                                     const uint8_t* payload, size_t size) {
    // Data from before the host's announcement, or from an older session of
    // the room, carries another nonce.
    if (session_nonce_ == 0 || header.session_nonce != session_nonce_) {
        return;
    }
    // A packet that claims our own slot as its sender is dropped.
    if (sender_slot == owner_.own_slot()) {
        return;
    }
    // fragment_count must be 1 to kMaxPeerPacketFragments and the index must be below it. For
    // example, a count of 3 allows indexes 0, 1 and 2.
    if (header.fragment_count == 0 || header.fragment_count > kMaxPeerPacketFragments ||
        header.fragment_index >= header.fragment_count) {
        return;
    }
    // The sequence counts as seen even if a later check drops the packet.
    if (header.transfer_mode == kTransferUnreliableOrdered &&
        !ordered_.accept(sender_slot, header.sequence)) {
        return;
    }
    if (header.total_length == 0 || header.total_length > kMaxPeerPacketBytes) {
        return;
    }
    // A payload may not be larger than the whole message it belongs to.
    if (size == 0 || size > header.total_length) {
        return;
    }

    // An unsplit packet is delivered only if its payload is exactly total_length. A shorter one is
    // dropped.
    if (header.fragment_count == 1) {
        if (size == header.total_length) {
            owner_.deliver(std::vector<uint8_t>(payload, payload + size), sender_slot,
                           header.transfer_mode);
        }
        return;
    }
    // Only reliable packets are split; a lost unreliable fragment would pin
    // its message until expiry.
    if (header.transfer_mode != kTransferReliable) {
        return;
    }
    std::vector<uint8_t> packet;
    // The current time goes with the fragment so that expire can later age it. Only when
    // add_fragment returns true is `packet` delivered, as reliable.
    if (reassembly_.add_fragment(sender_slot, header, payload, size, clock_(), packet)) {
        owner_.deliver(std::move(packet), sender_slot, kTransferReliable);
    }
}

void PeerPacketSession::expire() {
    // Partial messages are judged against the same clock that stamped them in receive_data.
    reassembly_.expire(clock_());
}

void PeerPacketSession::reset() {
    // With the nonce at 0, all data is dropped until a new host announcement arrives. ordered_ is
    // left untouched.
    session_nonce_ = 0;
    reassembly_.clear();
    last_announce_at_ = 0;
}

}  // namespace zeq::network
