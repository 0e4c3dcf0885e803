#pragma once

// The dictionaries the multiplayer classes hand to scripts: their statistics
// and their network simulation settings, keys in the order scripts see.

#include <cstdint>

#include "adapter/script_value.h"
#include "multiplayer/multiplayer_stats.h"
#include "network/network_simulation.h"

namespace zeq::adapter {

// Per mode (unreliable, ordered, reliable) packets and bytes each way, the
// drop counters, queue depths, the relay round trip in milliseconds (-1
// before one was measured) and the simulated link's counters.
// `receive_queue_dropped`: packets the object's own queue of received
// packets had no room for.
ScriptValue stats_dictionary(const network::MultiplayerStats& stats, uint64_t receive_queue_dropped);

// Every setting ("seed" an integer, the rest numbers), or an empty
// dictionary when the simulation is off.
ScriptValue simulation_dictionary(const network::NetworkSimulation& settings);

}  // namespace zeq::adapter
