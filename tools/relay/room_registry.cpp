/*
 * Holds the relay's rooms keyed by id, with two indexes, by TCP connection and by session id, that
 * both lead to a Seat of room id and slot. `join` creates or enters a room and seats a connection,
 * and `open_session` then binds one datagram session to a seated player, so it only succeeds after
 * `join`. `admit_datagram` checks each datagram against that player's replay window or digest
 * memory and may move the session to a new address. `leave` and `forget_session` erase the index
 * entries together with the player, so that neither index keeps a seat whose player is gone.
 */
#include "relay/room_registry.h"

#include <algorithm>
#include <cstring>

namespace zeq::relay {

// Sorting a copy by slot lets two tokens that list the same roster in different orders compare
// equal, and rooms store their roster in this form.
std::vector<RelayRosterEntry> roster_by_slot(std::vector<RelayRosterEntry> roster) {
    std::sort(roster.begin(), roster.end(),
              [](const RelayRosterEntry& a, const RelayRosterEntry& b) { return a.slot < b.slot; });
    return roster;
}

// `memcpy` reads the first eight of the sixteen id bytes without any alignment or aliasing
// concern.
size_t RoomRegistry::SessionIdHash::operator()(const SessionId& id) const {
    // Session ids are random: any eight of their bytes make a good hash.
    uint64_t value = 0;
    std::memcpy(&value, id.data(), sizeof value);
    return static_cast<size_t>(value);
}

bool RoomRegistry::join(const RelayTokenClaims& claims, ConnectionId connection, Joined& out, std::string& reason) {
    out = Joined();
    if (connection == 0 || by_connection_.count(connection) != 0) {
        reason = "connection is already seated";
        return false;
    }
    // The roster is put in slot order before anything else, because the room keeps it sorted and
    // it is compared with `!=` below.
    std::vector<RelayRosterEntry> roster = roster_by_slot(claims.roster);
    const uint8_t slot = roster_slot_of(roster, claims.player_id);
    if (slot == 0) {
        reason = "player is not in the roster";
        return false;
    }
    // The draining flag and the room and roster limits are checked only when a room is created; a
    // room that already exists still seats its players.
    auto found = rooms_.find(claims.room_id);
    if (found == rooms_.end()) {
        if (refuse_new_rooms_) {
            reason = kDrainingReason;
            return false;
        }
        if (rooms_.size() >= limits_.max_rooms) {
            reason = "too many rooms";
            return false;
        }
        if (roster.size() > limits_.max_room_players) {
            reason = "room has too many players";
            return false;
        }
        Room room;
        room.id = claims.room_id;
        // `slot_bit` gives 0 for slots outside 1..64, so such entries add nothing to the mask.
        for (const RelayRosterEntry& entry : roster) {
            room.roster_slots |= slot_bit(entry.slot);
        }
        room.roster = std::move(roster);
        found = rooms_.emplace(claims.room_id, std::move(room)).first;
        out.room_created = true;
    } else if (found->second.roster != roster) {
        reason = "roster does not match the room";
        return false;
    }
    Room& room = found->second;
    // `operator[]` creates the player entry when the slot is empty.
    RoomPlayer& player = room.players[slot];
    // The old connection's index entry and its session are removed before the reset, so neither
    // index still leads to this seat through them; the caller closes `out.replaced`.
    if (player.connection != 0) {
        out.replaced = player.connection;
        by_connection_.erase(player.connection);
        forget_session(player);
        player = RoomPlayer();
    }
    player.player_id = claims.player_id;
    player.connection = connection;
    by_connection_[connection] = Seat{room.id, slot};
    // This points into an unordered_map node, which stays valid across rehashing until the room
    // itself is erased.
    out.room = &room;
    out.slot = slot;
    return true;
}

bool RoomRegistry::leave(ConnectionId connection, Departed& out) {
    out = Departed();
    const auto seat = by_connection_.find(connection);
    if (seat == by_connection_.end()) {
        return false;
    }
    const auto room = rooms_.find(seat->second.room_id);
    const uint8_t slot = seat->second.slot;
    // The connection's entry goes first, so a connection that was replaced, whose entry `join`
    // already erased, returns false at the lookup above.
    by_connection_.erase(seat);
    if (room == rooms_.end()) {
        return false;
    }
    const auto player = room->second.players.find(slot);
    if (player == room->second.players.end()) {
        return false;
    }
    out.room_id = room->second.id;
    out.player_id = player->second.player_id;
    out.slot = slot;
    forget_session(player->second);
    room->second.players.erase(player);
    // `players` holds only connected players, so an empty map means no TCP connection is left in
    // the room.
    if (room->second.players.empty()) {
        rooms_.erase(room);
        out.room_removed = true;
    }
    return true;
}

RoomRegistry::SessionOpen RoomRegistry::open_session(const RelayTokenClaims& claims, const SessionId& fresh,
                                                     const std::vector<uint8_t>& request, const PeerAddress& from,
                                                     SessionGrant& out) {
    out = SessionGrant();
    const auto room = rooms_.find(claims.room_id);
    const uint8_t slot = roster_slot_of(claims.roster, claims.player_id);
    // The claims' roster is sorted before it is compared, so the same roster matches `join` in any
    // order.
    if (room == rooms_.end() || slot == 0 || room->second.roster != roster_by_slot(claims.roster)) {
        return SessionOpen::not_connected;
    }
    const auto found = room->second.players.find(slot);
    if (found == room->second.players.end() || found->second.connection == 0) {
        return SessionOpen::not_connected;
    }
    RoomPlayer& player = found->second;
    out.room = &room->second;
    out.slot = slot;
    // A repeat needs both the same request bytes and the same address. It returns the existing
    // session id rather than `fresh`, which is never checked in that case.
    if (player.has_session) {
        if (player.session_request == request && player.address == from) {
            out.session = player.session;
            return SessionOpen::repeated;
        }
        return SessionOpen::already_open;
    }
    // `fresh` must be unique across every room.
    if (by_session_.count(fresh) != 0) {
        return SessionOpen::id_in_use;
    }
    player.has_session = true;
    player.session = fresh;
    player.address = from;
    player.session_request = request;
    // A new session starts with an empty replay window and digest memory, so numbers from a former
    // session do not count against it.
    player.seen = ReplayWindow();
    player.seen_unnumbered = SeenDigests();
    by_session_[fresh] = Seat{room->second.id, slot};
    out.session = fresh;
    return SessionOpen::opened;
}

const char* RoomRegistry::refusal_text(SessionOpen outcome) {
    switch (outcome) {
    case SessionOpen::not_connected:
        return "player is not connected over TCP";
    case SessionOpen::id_in_use:
        return "session id is already in use";
    case SessionOpen::already_open:
        return "repeated authentication of a player with a datagram session";
    case SessionOpen::opened:
    case SessionOpen::repeated:
        break;
    }
    // `opened` and `repeated` are not refusals and get an empty text.
    return "";
}

const Room* RoomRegistry::find_by_connection(ConnectionId connection, uint8_t& slot) const {
    slot = 0;
    const auto seat = by_connection_.find(connection);
    if (seat == by_connection_.end()) {
        return nullptr;
    }
    const auto room = rooms_.find(seat->second.room_id);
    if (room == rooms_.end()) {
        return nullptr;
    }
    slot = seat->second.slot;
    return &room->second;
}

// All three lookups have to succeed: the session's entry, its room and a player in that slot who
// still has a session.
const RoomRegistry::Seat* RoomRegistry::session_seat(const SessionId& session) const {
    const auto seat = by_session_.find(session);
    if (seat == by_session_.end()) {
        return nullptr;
    }
    const auto room = rooms_.find(seat->second.room_id);
    if (room == rooms_.end()) {
        return nullptr;
    }
    const auto player = room->second.players.find(seat->second.slot);
    if (player == room->second.players.end() || !player->second.has_session) {
        return nullptr;
    }
    return &seat->second;
}

const Room* RoomRegistry::find_by_session(const SessionId& session, uint8_t& slot) const {
    const Seat* seat = session_seat(session);
    slot = seat == nullptr ? 0 : seat->slot;
    // `at` cannot throw here, because `session_seat` has just found this room.
    return seat == nullptr ? nullptr : &rooms_.at(seat->room_id);
}

RoomRegistry::Arrival RoomRegistry::admit_datagram(const SessionId& session, const PeerAddress& from,
                                                   const DatagramStamp& stamp, PeerAddress& previous) {
    previous.clear();
    const Seat* seat = session_seat(session);
    if (seat == nullptr) {
        return Arrival::unknown;
    }
    RoomPlayer& player = rooms_.at(seat->room_id).players.at(seat->slot);
    // This is computed before any move, so it compares against the address the session had when
    // the datagram arrived.
    const bool at_home = player.address == from;
    if (!stamp.has_sequence) {
        return admit_unnumbered(player, from, stamp.digest, previous);
    }
    const uint32_t sequence = stamp.sequence;
    // With newest 100 and the player at A: 101 from B is `newer` and moves the session to B, with
    // `previous` set to A; 90 from B is `unseen` but comes from elsewhere, so it is `replayed`; 90
    // from A is marked and accepted; a second copy of 101 is `seen`.
    switch (player.seen.check(sequence)) {
    case ReplayWindow::Verdict::seen:
        return Arrival::replayed;
    case ReplayWindow::Verdict::unseen:
        if (!at_home) {
            return Arrival::replayed;
        }
        player.seen.mark(sequence);
        return Arrival::accepted;
    case ReplayWindow::Verdict::newer:
        break;
    }
    // A newer number is marked even when it comes from elsewhere, so a copy of this datagram
    // cannot move the session again.
    player.seen.mark(sequence);
    if (at_home) {
        return Arrival::accepted;
    }
    // `previous` takes the old address before it is overwritten.
    previous = std::move(player.address);
    player.address = from;
    return Arrival::moved;
}

RoomRegistry::Arrival RoomRegistry::admit_unnumbered(RoomPlayer& player, const PeerAddress& from, uint64_t digest,
                                                     PeerAddress& previous) {
    // The same content again is relayed from the session's address, as a
    // game may well send it; from elsewhere only something new moves it.
    if (player.address == from) {
        // At home, a digest that is already remembered is still accepted; adding it again only
        // refreshes the memory.
        player.seen_unnumbered.add(digest);
        return Arrival::accepted;
    }
    // A nonzero newest number means this session has recorded numbered datagrams, so an unnumbered
    // one from elsewhere cannot prove that it is new.
    if (player.seen.newest() != 0) {
        return Arrival::unproven;
    }
    // Only a digest that is not among the remembered ones may move an unnumbered session.
    if (player.seen_unnumbered.contains(digest)) {
        return Arrival::replayed;
    }
    player.seen_unnumbered.add(digest);
    previous = std::move(player.address);
    player.address = from;
    return Arrival::moved;
}

const Room* RoomRegistry::find_room(const std::string& room_id) const {
    const auto room = rooms_.find(room_id);
    return room == rooms_.end() ? nullptr : &room->second;
}

void RoomRegistry::forget_session(RoomPlayer& player) {
    // Only a live session has an index entry to erase. The fields below are reset either way, so
    // the next `open_session` starts from empty state.
    if (player.has_session) {
        by_session_.erase(player.session);
    }
    player.has_session = false;
    player.session = SessionId{};
    player.address.clear();
    player.session_request.clear();
    player.seen = ReplayWindow();
    player.seen_unnumbered = SeenDigests();
}

}  // namespace zeq::relay
