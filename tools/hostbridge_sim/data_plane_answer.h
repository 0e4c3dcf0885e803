#pragma once

#include <string>

#include "hostbridge_sim/sim_state.h"

namespace zeq::hostbridge_sim {

// The answer to a command on a player's session pipe: for the data-plane
// request, a descriptor for the relay the room is placed on (placing it
// first when needed); any other command is not supported.
session_pb::SessionServerMessage answer_command(SimState& state, const std::string& room_id,
                                                const std::string& player_id,
                                                const session_pb::SessionCommandRequest& command);

}  // namespace zeq::hostbridge_sim
