#pragma once

// The network simulation and the statistics of the multiplayer classes, as
// scripts see them. Both classes call these alike.
//
// set_network_simulation(settings) takes "latency_ms", "jitter_ms",
// "loss_percent", "duplicate_percent", "reorder_percent", "bandwidth_kbps"
// and "seed" (numbers; an empty Dictionary is off) and applies from the next
// connect. ZEQ_NETWORK_SIMULATION in the environment sets the same for every
// new object.

#include <cstdint>

#include "gdnative/engine_dictionary.h"
#include "multiplayer/multiplayer_session.h"

namespace zeq::godot3_adapter {

// Applies ZEQ_NETWORK_SIMULATION to a new object's session. A value that
// cannot be read is reported once per process as a warning naming the
// setting, and the simulation stays off.
void apply_environment_simulation(network::MultiplayerSession& session);

// 0, or 31 with the reason in the session's last error and nothing changed.
int64_t set_session_simulation(network::MultiplayerSession& session, const gdnative::Dictionary& settings);
// Every setting, or an empty Dictionary when the simulation is off.
gdnative::Dictionary session_simulation(const network::MultiplayerSession& session);

// After a connect that started: a warning naming the values when the
// simulation is on for it.
void warn_if_simulating(const network::MultiplayerSession& session, const char* function);

// `receive_queue_dropped`: packets the object's own queue of received
// packets had no room for.
gdnative::Dictionary session_stats(const network::MultiplayerSession& session, uint64_t receive_queue_dropped);

}  // namespace zeq::godot3_adapter
