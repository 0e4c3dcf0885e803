/*
 * Builds the two names derived from a room and player id: the key for the outbox and the log, and
 * the player's own session pipe name.
 */
#include "hostbridge_sim/sim_state.h"

namespace zeq::hostbridge_sim {

std::string player_key(const std::string& room_id, const std::string& player_id) { return room_id + "/" + player_id; }

std::string session_pipe_name(const SimState& state, const std::string& room_id, const std::string& player_id) {
    return state.bootstrap_name + "-session-" + room_id + "-" + player_id;
}

}  // namespace zeq::hostbridge_sim
