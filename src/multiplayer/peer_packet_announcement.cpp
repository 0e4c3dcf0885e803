#include <algorithm>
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
    if (send_control(kPeerPacketHostAnnouncement, 0, false) == ControlSend::sent) {
        last_announce_at_ = clock_();
    }
}

void PeerPacketSession::announce_if_due() {
    if (owner_.own_slot() == kHostSlot && clock_() - last_announce_at_ >= kHostAnnounceIntervalNs) {
        announce();
    }
}

PeerPacketSession::ControlSend PeerPacketSession::send_control(uint8_t kind, int64_t target, bool may_wait) {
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
    if (!encode_envelope(envelope, frame, error)) {
        owner_.end_connection(error, false);
        return ControlSend::failed;
    }
    const SendStatus status = owner_.send_reliably(frame, error);
    if (status == SendStatus::ok) {
        return ControlSend::sent;
    }
    if (status == SendStatus::queue_full && may_wait) {
        return ControlSend::waiting;
    }
    owner_.end_connection(error, false);
    return ControlSend::failed;
}

PeerPacketSession::ControlSend PeerPacketSession::send_or_keep_control(uint8_t kind, int64_t target) {
    const bool kept = std::any_of(waiting_controls_.begin(), waiting_controls_.end(),
                                  [&](const WaitingControl& c) { return c.kind == kind && c.target == target; });
    if (kept) {
        return ControlSend::waiting;
    }
    // Behind the ones already waiting, or until the queue has room.
    const ControlSend result = waiting_controls_.empty() ? send_control(kind, target, true) : ControlSend::waiting;
    if (result == ControlSend::waiting) {
        waiting_controls_.push_back(WaitingControl{kind, target});
    }
    return result;
}

void PeerPacketSession::send_waiting_controls() {
    const uint64_t epoch = epoch_;
    while (!waiting_controls_.empty() && same_session(epoch) && owner_.connection_status() == kConnected) {
        const WaitingControl control = waiting_controls_.front();
        const ControlSend result = send_control(control.kind, control.target, true);
        if (result != ControlSend::sent || !same_session(epoch)) {
            return;  // still no room (it stays first), or the connection ended
        }
        // Taken off before the report: a handler may send (and so come back here).
        waiting_controls_.pop_front();
        control_sent(control);
    }
}

void PeerPacketSession::control_sent(const WaitingControl& control) {
    if (control.kind == kPeerPacketPresenceAnswer) {
        mark_ready(static_cast<int32_t>(control.target));
    }
}

// ---- presence ---------------------------------------------------------------

void PeerPacketSession::start_joining() {
    if (owner_.own_slot() != kHostSlot && owner_.connection_status() == kConnected && session_nonce_ == 0) {
        send_or_keep_control(kPeerPacketPresence, kHostSlot);
    }
}

void PeerPacketSession::receive_presence(int32_t sender_slot, uint64_t nonce) {
    const bool shares_nonce = session_nonce_ != 0 && nonce == session_nonce_;
    if (owner_.own_slot() == kHostSlot) {
        // A newcomer without the nonce gets the announcement at once, to
        // itself alone; one that has it is there for our data.
        if (!shares_nonce) {
            if (owner_.connection_status() == kConnected && session_nonce_ != 0) {
                send_or_keep_control(kPeerPacketHostAnnouncement, sender_slot);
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
    // player, so that it arrives first: one that has to wait for room makes
    // the player ready once it has left. A player that comes back says it is
    // there again and is answered again.
    const uint64_t epoch = epoch_;
    const WaitingControl answer{kPeerPacketPresenceAnswer, sender_slot};
    if (send_or_keep_control(answer.kind, answer.target) == ControlSend::sent && same_session(epoch)) {
        control_sent(answer);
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
        // Answers owed under the old nonce: those players say so again.
        waiting_controls_.erase(
            std::remove_if(waiting_controls_.begin(), waiting_controls_.end(),
                           [](const WaitingControl& c) { return c.kind == kPeerPacketPresenceAnswer; }),
            waiting_controls_.end());
    }
    const uint64_t epoch = epoch_;
    if (send_or_keep_control(kPeerPacketPresence, 0) == ControlSend::failed || !same_session(epoch)) {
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
    waiting_controls_.erase(std::remove_if(waiting_controls_.begin(), waiting_controls_.end(),
                                           [slot](const WaitingControl& c) { return c.target == slot; }),
                            waiting_controls_.end());
    for (auto packet = early_.begin(); packet != early_.end();) {
        if (packet->sender_slot == slot) {
            early_bytes_ -= packet->bytes.size();
            packet = early_.erase(packet);
        } else {
            ++packet;
        }
    }
}

bool PeerPacketSession::is_ready(int32_t slot) const {
    return slot >= 1 && slot <= 64 && ready_.test(static_cast<size_t>(slot));
}

}  // namespace zeq::network
