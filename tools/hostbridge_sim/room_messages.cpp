/*
 * Builds the session messages that describe a room to its players and queues them in SimState's
 * per-player outboxes, keyed by player_key(room, player). An outbox exists only while its player
 * is attached, so queue_for_room drops messages for anyone else.
 */
#include "hostbridge_sim/room_messages.h"

namespace zeq::hostbridge_sim {

session_pb::SessionServerMessage room_snapshot(const SimRoom& room) {
    session_pb::SessionServerMessage message;
    auto* event = message.mutable_room_snapshot();
    event->set_connection_status("connected");
    auto* snapshot_room = event->mutable_room();
    snapshot_room->set_id(room.id);
    snapshot_room->set_host_id(room.host_id);
    // max_players is the roster size, so a snapshot lists every configured player and shows the
    // room as full.
    snapshot_room->set_max_players(static_cast<uint32_t>(room.players.size()));
    for (const SimPlayer& player : room.players) {
        auto* entry = snapshot_room->add_players();
        entry->set_id(player.id);
        entry->set_name(player.id);
    }
    return message;
}

session_pb::SessionServerMessage room_event(session_pb::SessionRoomEventType type, const std::string& room_id,
                                            const std::string& player_id) {
    session_pb::SessionServerMessage message;
    auto* event = message.mutable_room_event();
    event->set_room_id(room_id);
    event->set_event_type(type);
    event->mutable_player()->set_id(player_id);
    event->mutable_player()->set_name(player_id);
    return message;
}

void queue_for_room(SimState& state, const std::string& room_id, const std::string& only, const std::string& except,
                    const session_pb::SessionServerMessage& message) {
    for (const SimRoom& room : state.rooms) {
        if (room.id != room_id) {
            continue;
        }
        for (const SimPlayer& player : room.players) {
            // Example: only empty and except "b" over players a, b, c queues for a and c, each
            // only if it has an outbox.
            if ((only.empty() || player.id == only) && player.id != except) {
                auto queue = state.outbox.find(player_key(room_id, player.id));
                if (queue != state.outbox.end()) {
                    queue->second.push_back(message);
                }
            }
        }
    }
}

}  // namespace zeq::hostbridge_sim
