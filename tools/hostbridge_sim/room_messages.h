#pragma once

// The session messages that tell a room's players about the room.

#include <string>

#include "hostbridge_sim/sim_state.h"

namespace zeq::hostbridge_sim {

// The room as a newly attached player first sees it.
session_pb::SessionServerMessage room_snapshot(const SimRoom& room);

session_pb::SessionServerMessage room_event(session_pb::SessionRoomEventType type, const std::string& room_id,
                                            const std::string& player_id);

// Queues a message for every attached player of `room_id` (or only `only`),
// leaving out `except`. Only an attached player has a queue: one that is not
// attached would have it emptied on attach anyway, so keeping messages for it
// only piles them up. The caller holds `state.lock`.
void queue_for_room(SimState& state, const std::string& room_id, const std::string& only, const std::string& except,
                    const session_pb::SessionServerMessage& message);

}  // namespace zeq::hostbridge_sim
