/*
 * The host's side of sharing the session nonce. start_hosting draws a fresh nonce from the
 * session's random source and clock and broadcasts it at once. announce_if_due repeats the
 * broadcast from the host slot each time the interval since the last successful announcement has
 * passed. Each announcement is a reliable host-announcement peer packet whose payload is the two
 * bytes of an empty JSON object.
 */
#include <string>

#include "network/peer_packet_addressing.h"
#include "network/peer_packet_session.h"

namespace zeq::network {
namespace {

constexpr int32_t kHostSlot = 1;
constexpr int64_t kConnected = 2;

}  // namespace

uint64_t choose_session_nonce(uint32_t random_bits, int64_t now_ns) {
    const uint64_t nonce = (static_cast<uint64_t>(random_bits) << 32) ^ static_cast<uint64_t>(now_ns);
    // Zero is turned into 1 because announce treats a zero nonce as none and sends nothing.
    return nonce == 0 ? 1 : nonce;
}

void PeerPacketSession::start_hosting() {
    session_nonce_ = choose_session_nonce(random_(), clock_());
    announce();
}

void PeerPacketSession::announce() {
    const int32_t own_slot = owner_.own_slot();
    // Only slot 1 announces, only while connected, and only after start_hosting has set a nonce.
    if (own_slot != kHostSlot || owner_.connection_status() != kConnected || session_nonce_ == 0) {
        return;
    }
    PeerPacketHeader header;
    header.kind = kPeerPacketHostAnnouncement;
    header.transfer_mode = kTransferReliable;
    header.fragment_count = 1;
    header.total_length = 2;
    header.session_nonce = session_nonce_;
    static const uint8_t kEmptyObject[2] = {'{', '}'};

    // Broadcast: the room is the whole audience, so no slot list is needed.
    DataPlaneEnvelope envelope =
        address_peer_packet(0, own_slot, {}, build_peer_packet(header, kEmptyObject, 2));
    std::vector<uint8_t> frame;
    std::string error;
    // A full queue is a failure here too: peers without the nonce drop all data.
    if (!encode_envelope(envelope, frame, error) || !owner_.send_reliably(frame, error)) {
        owner_.end_connection(error, false);
        return;
    }
    last_announce_at_ = clock_();
}

void PeerPacketSession::announce_if_due() {
    if (owner_.own_slot() == kHostSlot && clock_() - last_announce_at_ >= kHostAnnounceIntervalNs) {
        announce();
    }
}

}  // namespace zeq::network
