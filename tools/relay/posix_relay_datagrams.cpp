// The datagram half of the relay: authentication and data datagrams on the
// one UDP socket.

#include "relay/posix_relay_server.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "network/udp_datagram.h"
#include "network/udp_transport.h"
#include "platform/random_bytes.h"
#include "relay/posix_sockets.h"
#include "relay/relay_log.h"
#include "relay/replay_window.h"
#include "relay/routing.h"
#include "relay/token_check.h"
#include "relay/udp_wire.h"

namespace zeq::relay {
namespace {

namespace net = zeq::network;

// Caps how many datagrams one wake-up takes in, so that a flood on the UDP socket cannot keep the
// loop from its TCP connections and deadline checks.
constexpr size_t kDatagramsPerWake = 256;

// Rebuilds a sockaddr from the stored peer bytes so that it can be rendered for a log line; it is
// used only on the rejection, replay and move paths, not for every datagram.
std::string peer_text(const PeerAddress& peer) {
    sockaddr_storage address{};
    const socklen_t length = from_peer_address(peer, address);
    return address_text(reinterpret_cast<const sockaddr*>(&address), length);
}

}  // namespace

// Takes in datagrams batch by batch until the socket is empty, a receive fails or comes back with
// nothing, or kDatagramsPerWake is reached. Each datagram is counted, its sender address is copied
// into `from`, and it is passed on by its type byte. The cap is checked only before each batch, so
// the final batch can carry the total past it.
void RelayServer::receive_datagrams() {
    relay_log_flush_suppressed();
    // The batch is fetched once; each receive_batch call refills it, and only indexes below
    // `received` hold the datagrams of the latest call.
    const DatagramReceiveBatch& batch = udp_->batch();
    PeerAddress from;
    for (size_t taken = 0; taken < kDatagramsPerWake;) {
        size_t received = 0;
        if (!udp_->receive_batch(received) || received == 0) {
            break;
        }
        taken += received;
        for (size_t index = 0; index < received; ++index) {
            ++counters_.datagrams_received;
            if (batch.oversized(index)) {
                counters_.dropped(Drop::oversized);
                continue;
            }
            const size_t size = batch.size(index);
            counters_.bytes_received[static_cast<size_t>(Channel::udp)] += size;
            const auto* address = reinterpret_cast<const uint8_t*>(&batch.from(index));
            // The reported address length is clamped to sockaddr_storage, so a larger reported
            // length never makes the copy into `from` read past the address buffer.
            const size_t address_length = batch.from_length(index) > sizeof(sockaddr_storage)
                                              ? sizeof(sockaddr_storage)
                                              : batch.from_length(index);
            from.assign(address, address + address_length);
            const uint8_t* data = batch.data(index);
            // Only data and authentication datagrams are handled; a datagram of any other type is
            // dropped without being counted as a drop.
            if (net::is_udp_datagram_of_type(data, size, net::kUdpData)) {
                handle_data_datagram(data, size, from);
            } else if (net::is_udp_datagram_of_type(data, size, net::kUdpAuthRequest)) {
                handle_auth_request(data, size, from);
            }
            // Anything else is not ours and gets no answer.
        }
        // A short batch means the socket had nothing more to give. A full batch means more may be
        // waiting, so the loop tries again while it is under the per-wake cap.
        if (received < UdpEndpoint::kReceiveBatch) {
            break;  // the socket is empty
        }
    }
    // What this wake-up forwards leaves together.
    udp_->flush();
    // Write interest follows whether the flush left anything queued, so EPOLLOUT is watched only
    // while datagrams are waiting.
    watch_udp_writes();
}

// Checks the request in a fixed order: parse, envelope version, token, fresh random session id,
// then the registry's decision. Both opened and repeated outcomes are answered with an
// acknowledgement built from the grant, but only opened ones are counted and logged as joins.
// Every refusal is counted and logged through relay_log_limited, keyed by its reason.
void RelayServer::handle_auth_request(const uint8_t* data, size_t size, const PeerAddress& from) {
    const std::string peer = peer_text(from);
    UdpAuthRequest request;
    if (!parse_udp_auth_request(data, size, request)) {
        counters_.rejected(Channel::udp, Rejection::bad_handshake);
        const std::string reason = "authentication request is malformed";
        relay_log_limited(reason, "rejected udp peer=" + peer + " reason=" + reason);
        return;
    }
    // A request without a version field is let through; its reply then leaves the slots out,
    // because with_slots follows has_version.
    if (request.has_version && request.version != 1) {
        counters_.rejected(Channel::udp, Rejection::bad_handshake);
        relay_log_limited("envelope version is not supported",
                          "rejected udp peer=" + peer + " reason=envelope version " + std::to_string(request.version) +
                              " is not supported");
        return;
    }
    RelayTokenClaims claims;
    std::string reason;
    if (!admit_relay_token(request.token, secret_, unix_now_ms(), claims, reason)) {
        counters_.rejected(Channel::udp, Rejection::bad_token);
        relay_log_limited(reason, "rejected udp peer=" + peer + " reason=" + reason);
        return;
    }
    SessionId fresh{};
    // When no random bytes are available, the request is refused and logged but not counted as a
    // rejection.
    if (!platform::try_fill_random_bytes(fresh.data(), fresh.size())) {
        reason = "no random session id";
        relay_log_limited(reason, "rejected udp peer=" + peer + " reason=" + reason);
        return;
    }
    RoomRegistry::SessionGrant grant;
    const RoomRegistry::SessionOpen outcome =
        registry_.open_session(claims, fresh, std::vector<uint8_t>(data, data + size), from, grant);
    switch (outcome) {
    case RoomRegistry::SessionOpen::opened:
    case RoomRegistry::SessionOpen::repeated:
        break;
    // An already_open refusal logs the slot from the grant. The not_connected and id_in_use
    // refusals log slot 0 and are counted as room refusals.
    case RoomRegistry::SessionOpen::already_open:
        counters_.rejected(Channel::udp, Rejection::auth_repeated);
        relay_log_limited("repeated authentication", "rejected udp peer=" + peer + " " +
                                                         player_text(claims.room_id, claims.player_id, grant.slot) +
                                                         " reason=" + RoomRegistry::refusal_text(outcome));
        return;
    case RoomRegistry::SessionOpen::not_connected:
    case RoomRegistry::SessionOpen::id_in_use:
        reason = RoomRegistry::refusal_text(outcome);
        counters_.rejected(Channel::udp, Rejection::room_refused);
        relay_log_limited(reason, "rejected udp peer=" + peer + " " + player_text(claims.room_id, claims.player_id, 0) +
                                      " reason=" + reason);
        return;
    }
    UdpAuthReply reply;
    reply.session = grant.session;
    reply.payload_limit = config_.udp_payload_max_bytes;
    reply.with_slots = request.has_version;
    reply.version = request.version;
    reply.player_slot = grant.slot;
    reply.roster = grant.room->roster;
    udp_->send_to(from, build_udp_auth_ack(reply));
    // A repeated request still gets its acknowledgement resent above. It leaves out the accepted
    // count and the join line, so the tallies stay the same as for the first request.
    if (outcome == RoomRegistry::SessionOpen::repeated) {
        // The client asked again; its session and the counts stay as they were.
        return;
    }
    counters_.accepted(Channel::udp);
    relay_log("join " + player_text(claims.room_id, claims.player_id, grant.slot) + " via=udp peer=" + peer);
}

// Checks the header and payload size, finds the sender's session and slot, lets the router judge
// the envelope, and lets follow_player accept or move the sender. Only after that does it copy the
// payload to every recipient that has a session. Each copy gets a header rebuilt with the
// recipient's own session id.
void RelayServer::handle_data_datagram(const uint8_t* data, size_t size, const PeerAddress& from) {
    SessionId session{};
    size_t payload_offset = 0;
    // A datagram whose data header does not parse is dropped without being counted.
    if (!parse_udp_data(data, size, session, payload_offset)) {
        return;
    }
    const uint8_t* payload = data + payload_offset;
    const size_t payload_size = size - payload_offset;
    // The size check is done in size_t. For example, a limit of 1200 lets payloads up to 1200 plus
    // kUdpPayloadAllowance bytes through; anything larger is counted as oversized.
    if (payload_size > static_cast<size_t>(config_.udp_payload_max_bytes) + net::kUdpPayloadAllowance) {
        counters_.dropped(Drop::oversized);
        return;
    }
    uint8_t slot = 0;
    const Room* room = registry_.find_by_session(session, slot);
    if (room == nullptr) {
        counters_.dropped(Drop::unknown_session);
        return;
    }
    // The session id travels in the clear, so it alone proves nothing: only a
    // datagram that also holds a valid envelope from the session's own slot
    // counts, and only one newer than all before it may move the session
    // (see follow_player).
    const RouteDecision decision = route_envelope(payload, payload_size, slot, room->roster_slots);
    if (decision.verdict == RouteVerdict::undecodable || decision.verdict == RouteVerdict::forged_source) {
        counters_.dropped(Drop::unroutable);
        return;
    }
    // follow_player runs before the verdict is checked. So a datagram that decodes with a valid
    // source but is not forwarded can still update the session's address and replay window. Only
    // after that is it counted as unroutable.
    if (!follow_player(session, *room, slot, from, stamp_datagram(payload, payload_size, decision))) {
        return;
    }
    if (decision.verdict != RouteVerdict::forward) {
        counters_.dropped(Drop::unroutable);
        return;
    }
    // A seat is sent to only if its slot bit is in the recipient mask and it has a UDP session;
    // seats that joined only over TCP are skipped.
    for (const auto& seat : room->players) {
        const RoomPlayer& player = seat.second;
        if ((decision.recipients & slot_bit(seat.first)) == 0 || !player.has_session) {
            continue;
        }
        sockaddr_storage to{};
        const socklen_t to_length = from_peer_address(player.address, to);
        const size_t header_bytes = net::udp_data_header_bytes(player.session.size());
        // prepare reserves room for the whole datagram in the endpoint's outgoing queue, and the
        // bytes are written in place. They leave at the flush in receive_datagrams.
        uint8_t* datagram = udp_->prepare(to, to_length, header_bytes + payload_size);
        if (datagram == nullptr) {
            continue;  // the queue is full: dropped and counted there
        }
        net::write_udp_data_header(datagram, player.session.data(), player.session.size());
        std::memcpy(datagram + header_bytes, payload, payload_size);
        ++counters_.datagrams_sent;
        counters_.bytes_sent[static_cast<size_t>(Channel::udp)] += header_bytes + payload_size;
    }
}

// Maps the registry's verdict on the arrival to forwarding or dropping. On an accepted or moved
// verdict it returns true. On a move, the registry fills in `previous`, the migration is counted,
// and a rationed line is logged. On a replayed verdict the datagram is dropped and logged. On an
// unproven or unknown verdict it is dropped as an unknown session.
bool RelayServer::follow_player(const SessionId& session, const Room& room, uint8_t slot, const PeerAddress& from,
                                const DatagramStamp& stamp) {
    PeerAddress previous;
    switch (registry_.admit_datagram(session, from, stamp, previous)) {
    case RoomRegistry::Arrival::accepted:
        return true;
    case RoomRegistry::Arrival::moved:
        break;
    case RoomRegistry::Arrival::replayed:
        counters_.dropped(Drop::replayed);
        relay_log_limited("replayed datagram", "dropped udp peer=" + peer_text(from) + " " +
                                                   player_text(room.id, room.players.at(slot).player_id, slot) +
                                                   " reason=replayed datagram");
        return false;
    case RoomRegistry::Arrival::unproven:
    case RoomRegistry::Arrival::unknown:
        counters_.dropped(Drop::unknown_session);
        return false;
    }
    ++counters_.migrations;
    // A move is a normal event, but whoever forges datagrams can cause one
    // per datagram: the lines are rationed like any other a peer can trigger.
    relay_log_limited("moved", "moved " + player_text(room.id, room.players.at(slot).player_id, slot) +
                                   " via=udp from=" + peer_text(previous) + " to=" + peer_text(from));
    return true;
}

// Remembers the last interest set in udp_write_interest_, so the loop is asked to change its watch
// only when the wish actually changes.
void RelayServer::watch_udp_writes() {
    const bool wanted = udp_->has_queued();
    if (wanted == udp_write_interest_) {
        return;
    }
    udp_write_interest_ = wanted;
    loop_.modify(udp_->fd(), wanted ? (EPOLLIN | EPOLLOUT) : EPOLLIN, kUdpKey);
}

}  // namespace zeq::relay
