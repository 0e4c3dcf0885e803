#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeq::network {

// How a multiplayer session impairs its own traffic, for a developer who
// wants to see the game on a poor link. All zero: off.
struct NetworkSimulation {
    double latency_ms = 0;         // added to every packet, each way
    double jitter_ms = 0;          // the added delay varies by up to this, either way
    double loss_percent = 0;       // UDP: datagrams dropped
    double duplicate_percent = 0;  // UDP: datagrams delivered twice
    double reorder_percent = 0;    // UDP: datagrams held back behind later ones
    double bandwidth_kbps = 0;     // TCP: the link's rate each way; 0 = no cap
    uint64_t seed = 0;             // 0 = a random one, chosen at connect

    bool active() const;
};

inline constexpr double kMaxSimulatedDelayMs = 60000;

// One setting by the name scripts use (`latency_ms`, `jitter_ms`,
// `loss_percent`, `duplicate_percent`, `reorder_percent`, `bandwidth_kbps`,
// `seed`) or, with `short_names`, the one of ZEQ_NETWORK_SIMULATION
// (`latency`, `jitter`, `loss`, `duplicate`, `reorder`, `bandwidth`, `seed`).
// False, leaving `settings` as it was, for an unknown name, a negative value,
// a percentage above 100, a delay above a minute or a seed that is not a
// whole number; `error` says which.
bool set_network_simulation_value(NetworkSimulation& settings, const std::string& name, double value, bool short_names,
                                  std::string& error);

// One setting as a script gave it.
struct NetworkSimulationEntry {
    std::string name;
    bool is_number = false;
    double value = 0;
};

// Settings by the names scripts use; nothing given is simulation off. On
// false (a value that is not a number, or any reason above) `settings` is
// untouched.
bool read_network_simulation(const std::vector<NetworkSimulationEntry>& entries, NetworkSimulation& settings,
                             std::string& error);

// Reads "latency=80,jitter=20,loss=5,duplicate=1,reorder=2,bandwidth=2000,seed=7"
// (any of the names, in any order; spaces around the parts are allowed). An
// empty text is simulation off. On false `settings` is untouched.
bool parse_network_simulation(const std::string& text, NetworkSimulation& settings, std::string& error);

// "latency 80 ms, jitter 20 ms, loss 5%, duplicate 1%, reorder 2%, bandwidth 2000 kbit/s, seed 7"
std::string describe_network_simulation(const NetworkSimulation& settings);

// The names scripts use, in the order above; for listing the settings.
inline constexpr const char* kNetworkSimulationKeys[] = {
    "latency_ms", "jitter_ms", "loss_percent", "duplicate_percent", "reorder_percent", "bandwidth_kbps", "seed"};

// The value of one of those names.
double network_simulation_value(const NetworkSimulation& settings, const std::string& name);

}  // namespace zeq::network
