#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/network_simulation.h"

namespace zeq::soak {

struct SoakOptions {
    int seconds = 600;  // SOAK_SECONDS, or --seconds
    uint64_t seed = 0;  // --seed; otherwise from the clock (printed, so a run can be repeated)
    bool seed_given = false;
    bool help = false;
    // SOAK_NET: the poor link of every other player (the odd ones), in the
    // form of ZEQ_NETWORK_SIMULATION; "off" for none.
    network::NetworkSimulation network;
    // SOAK_HEAP_PROFILE set: print where the heap is held at each of the
    // three samples (soak_heap.h).
    bool heap_profile = false;
};

inline constexpr char kDefaultSoakNetwork[] = "latency=40,jitter=15,loss=3,duplicate=1,reorder=2";

// SOAK_NET's value (null or empty: the default profile) into `options`.
bool parse_soak_network(const char* variable, SoakOptions& options, std::string& error);

// `args` without the program name; `seconds_variable` is SOAK_SECONDS or null.
bool parse_soak_options(const std::vector<std::string>& args, const char* seconds_variable, SoakOptions& options,
                        std::string& error);

const char* soak_usage();

}  // namespace zeq::soak
