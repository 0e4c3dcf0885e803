#pragma once

// What the multiplayer classes share as scripts see it: the connect
// Dictionaries, the network simulation settings and the statistics.
//
// Connect Dictionaries (an absent key reads as empty; any other value than a
// text goes through the engine's own text conversion):
//   bootstrap:    "launch_ticket", "bootstrap_endpoint", "bootstrap_secret"
//   test context: "sdk_descriptor_json", optional "player_id"
//
// set_network_simulation(settings) takes "latency_ms", "jitter_ms",
// "loss_percent", "duplicate_percent", "reorder_percent", "bandwidth_kbps"
// and "seed" (numbers; an empty Dictionary is off) and applies from the next
// connect. ZEQ_NETWORK_SIMULATION in the environment sets the same for every
// new object.

#include <cstdint>

#include "gdextension/dictionary.h"
#include "multiplayer/multiplayer_session.h"

namespace zeq::godot4_adapter {

network::MultiplayerResult connect_session_from_bootstrap(network::MultiplayerSession& session,
                                                          const gdextension::Dictionary& context);
network::MultiplayerResult connect_session_from_test_context(network::MultiplayerSession& session,
                                                             const gdextension::Dictionary& context);

// Applies ZEQ_NETWORK_SIMULATION to a new object's session. A value that
// cannot be read is reported once per process as a warning naming the
// setting, and the simulation stays off.
void apply_environment_simulation(network::MultiplayerSession& session);

// 0, or the engine's ERR_INVALID_PARAMETER with the reason in the session's
// last error and nothing changed.
int64_t set_session_simulation(network::MultiplayerSession& session, const gdextension::Dictionary& settings);
// Every setting, or an empty Dictionary when the simulation is off.
gdextension::Dictionary session_simulation(const network::MultiplayerSession& session);

// After a connect that started: a warning naming the values when the
// simulation is on for it.
void warn_if_simulating(const network::MultiplayerSession& session, const char* function);

// `receive_queue_dropped`: packets the object's own queue of received
// packets had no room for.
gdextension::Dictionary session_stats(const network::MultiplayerSession& session, uint64_t receive_queue_dropped);

}  // namespace zeq::godot4_adapter
