#pragma once

#include <string>

#include "platform/pipe_server.h"
#include "hostbridge_sim/sim_state.h"

namespace zeq::hostbridge_sim {

using zeq::platform::PipeListener;
using zeq::platform::PipeStream;

// Serves one player's session pipe until `state.stop`, one attached game at
// a time: the attach check, attached and the room snapshot, then commands
// and whatever the control lines queue for the player. When an attached
// game's pipe closes, the rest of the room hears that the player left.
void serve_player(SimState& state, PipeListener& listener, std::string room_id, std::string player_id);

}  // namespace zeq::hostbridge_sim
