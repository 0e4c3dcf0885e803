#include "relay/room_registry.h"

#include <algorithm>
#include <cstring>

namespace zeq::relay {

std::vector<RelayRosterEntry> roster_by_slot(std::vector<RelayRosterEntry> roster) {
    std::sort(roster.begin(), roster.end(),
              [](const RelayRosterEntry& a, const RelayRosterEntry& b) { return a.slot < b.slot; });
    return roster;
}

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
    std::vector<RelayRosterEntry> roster = roster_by_slot(claims.roster);
    const uint8_t slot = roster_slot_of(roster, claims.player_id);
    if (slot == 0) {
        reason = "player is not in the roster";
        return false;
    }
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
    RoomPlayer& player = room.players[slot];
    if (player.connection != 0) {
        out.replaced = player.connection;
        by_connection_.erase(player.connection);
        forget_session(player);
        player = RoomPlayer();
    }
    player.player_id = claims.player_id;
    player.connection = connection;
    by_connection_[connection] = Seat{room.id, slot};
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
    if (room->second.players.empty()) {
        rooms_.erase(room);
        out.room_removed = true;
    }
    return true;
}

bool RoomRegistry::open_session(const RelayTokenClaims& claims, const SessionId& session, const PeerAddress& from,
                                const Room*& room_out, uint8_t& slot_out, std::string& reason) {
    room_out = nullptr;
    slot_out = 0;
    const auto room = rooms_.find(claims.room_id);
    const uint8_t slot = roster_slot_of(claims.roster, claims.player_id);
    if (room == rooms_.end() || slot == 0 || room->second.roster != roster_by_slot(claims.roster)) {
        reason = "player is not connected over TCP";
        return false;
    }
    const auto player = room->second.players.find(slot);
    if (player == room->second.players.end() || player->second.connection == 0) {
        reason = "player is not connected over TCP";
        return false;
    }
    if (by_session_.count(session) != 0) {
        reason = "session id is already in use";
        return false;
    }
    forget_session(player->second);
    player->second.has_session = true;
    player->second.session = session;
    player->second.address = from;
    by_session_[session] = Seat{room->second.id, slot};
    room_out = &room->second;
    slot_out = slot;
    return true;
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
    return seat == nullptr ? nullptr : &rooms_.at(seat->room_id);
}

RoomRegistry::Move RoomRegistry::move_session(const SessionId& session, const PeerAddress& from, int64_t now_ms,
                                              PeerAddress& previous) {
    previous.clear();
    const Seat* seat = session_seat(session);
    if (seat == nullptr) {
        return Move::unknown;
    }
    RoomPlayer* player = &rooms_.at(seat->room_id).players.at(seat->slot);
    if (player->address == from) {
        return Move::unchanged;
    }
    if (player->has_moved && now_ms - player->moved_at_ms < kMoveIntervalMs) {
        return Move::too_soon;
    }
    previous = std::move(player->address);
    player->address = from;
    player->has_moved = true;
    player->moved_at_ms = now_ms;
    return Move::moved;
}

const Room* RoomRegistry::find_room(const std::string& room_id) const {
    const auto room = rooms_.find(room_id);
    return room == rooms_.end() ? nullptr : &room->second;
}

void RoomRegistry::forget_session(RoomPlayer& player) {
    if (player.has_session) {
        by_session_.erase(player.session);
    }
    player.has_session = false;
    player.session = SessionId{};
    player.address.clear();
    player.has_moved = false;
    player.moved_at_ms = 0;
}

}  // namespace zeq::relay
