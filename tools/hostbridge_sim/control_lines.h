#pragma once

#include <string>

#include "hostbridge_sim/sim_state.h"

namespace zeq::hostbridge_sim {

// Carries out one line from standard input:
//   joined|left|host|started ROOM PLAYER   a room event for the room's attached players
//   detach ROOM PLAYER REASON              the player's session is detached
//   session-error ROOM PLAYER CODE MESSAGE an error on the player's session
//   bootstrap-error CODE MESSAGE           the next bootstrap request gets this error
//   quit                                   the simulator stops
void handle_control_line(SimState& state, const std::string& line);

}  // namespace zeq::hostbridge_sim
