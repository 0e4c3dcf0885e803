#include <string>

#include "network/peer_packet_addressing.h"
#include "multiplayer/peer_packet_session.h"

namespace zeq::network {
namespace {

constexpr int32_t kHostSlot = 1;
constexpr int64_t kConnected = 2;

}  // namespace

uint64_t choose_session_nonce(uint32_t random_bits, int64_t now_ns) {
    const uint64_t nonce = (static_cast<uint64_t>(random_bits) << 32) ^ static_cast<uint64_t>(now_ns);
    return nonce == 0 ? 1 : nonce;
}

void PeerPacketSession::start_hosting() {
    session_nonce_ = choose_session_nonce(random_(), clock_());
    announce();
}

void PeerPacketSession::announce() {
    const int32_t own_slot = owner_.own_slot();
    if (own_slot != kHostSlot || owner_.connection_status() != kConnected || session_nonce_ == 0) {
        return;
    }
    // A full queue is a failure here too: peers without the nonce drop all data.
    if (send_control(kPeerPacketHostAnnouncement, 0)) {
        last_announce_at_ = clock_();
    }
}

void PeerPacketSession::announce_if_due() {
    if (owner_.own_slot() == kHostSlot && clock_() - last_announce_at_ >= kHostAnnounceIntervalNs) {
        announce();
    }
}

bool PeerPacketSession::send_control(uint8_t kind, int64_t target) {
    PeerPacketHeader header;
    header.kind = kind;
    header.transfer_mode = kTransferReliable;
    header.fragment_count = 1;
    header.total_length = 2;
    header.session_nonce = session_nonce_;
    static const uint8_t kEmptyObject[2] = {'{', '}'};

    // Broadcast, the host or one slot: no slot list is needed for those routes.
    DataPlaneEnvelope envelope =
        address_peer_packet(target, owner_.own_slot(), {}, build_peer_packet(header, kEmptyObject, 2));
    std::vector<uint8_t> frame;
    std::string error;
    if (!encode_envelope(envelope, frame, error) || owner_.send_reliably(frame, error) != SendStatus::ok) {
        owner_.end_connection(error, false);
        return false;
    }
    return true;
}

// ---- presence ---------------------------------------------------------------

void PeerPacketSession::start_joining() {
    if (owner_.own_slot() != kHostSlot && owner_.connection_status() == kConnected && session_nonce_ == 0) {
        send_control(kPeerPacketPresence, kHostSlot);
    }
}

void PeerPacketSession::receive_presence(int32_t sender_slot, uint64_t nonce) {
    const bool shares_nonce = session_nonce_ != 0 && nonce == session_nonce_;
    if (owner_.own_slot() == kHostSlot) {
        // A newcomer without the nonce gets the announcement at once, to
        // itself alone; one that has it is there for our data.
        if (!shares_nonce) {
            if (owner_.connection_status() == kConnected && session_nonce_ != 0) {
                send_control(kPeerPacketHostAnnouncement, sender_slot);
            }
            return;
        }
        mark_ready(sender_slot);
        return;
    }
    if (!shares_nonce) {
        return;  // it will say so again once we share a nonce
    }
    // The answer goes out before anything the owner sends on hearing of the
    // player, so that it arrives first. A player that comes back says it is
    // there again and is answered again.
    const uint64_t epoch = epoch_;
    if (send_control(kPeerPacketPresenceAnswer, sender_slot) && same_session(epoch)) {
        mark_ready(sender_slot);
    }
}

// Order matters to the players: our presence leaves before the packets the
// game sent while waiting, the host is ready before anyone else, and data
// kept until now comes after that.
void PeerPacketSession::learn_session_nonce(uint64_t nonce) {
    if (nonce == session_nonce_) {
        return;  // a repeated announcement
    }
    const bool new_session = session_nonce_ != 0;
    session_nonce_ = nonce;
    if (new_session) {
        ready_.reset();  // nobody has shown the new nonce yet
    }
    const uint64_t epoch = epoch_;
    if (!send_control(kPeerPacketPresence, 0) || !same_session(epoch)) {
        return;
    }
    owner_.session_nonce_learned();
    if (!same_session(epoch)) {
        return;
    }
    mark_ready(kHostSlot);
    if (same_session(epoch)) {
        replay_early();
    }
}

void PeerPacketSession::mark_ready(int32_t slot) {
    if (slot < 1 || slot > 64 || slot == owner_.own_slot() || ready_.test(static_cast<size_t>(slot))) {
        return;
    }
    ready_.set(static_cast<size_t>(slot));
    owner_.peer_ready(slot);
}

void PeerPacketSession::forget_peer(int32_t slot) {
    if (slot >= 1 && slot <= 64) {
        ready_.reset(static_cast<size_t>(slot));
    }
}

bool PeerPacketSession::is_ready(int32_t slot) const {
    return slot >= 1 && slot <= 64 && ready_.test(static_cast<size_t>(slot));
}

}  // namespace zeq::network
