#pragma once

#include <string>
#include <vector>

#include "hostbridge_sim/sim_relays.h"
#include "hostbridge_sim/sim_rooms.h"

namespace zeq::hostbridge_sim {

struct SimOptions {
    std::string bootstrap_name;
    std::vector<SimRoom> rooms;
    // The single-relay options (--relay-host, --relay-tcp-port,
    // --relay-udp-port) and the relay secret.
    RelaySettings relay;
    // Every relay rooms may go to: the single relay first, then each --relay.
    std::vector<RelayTarget> relays;
    std::string bootstrap_secret;
};

enum class OptionsOutcome {
    run,          // `options` is complete
    help,         // --help: print the usage and end
    usage_error,  // print `error` (when not empty) and the usage, and end with 2
};

// Reads the arguments after the program name and the two secrets (null when
// their variables are not set).
OptionsOutcome parse_sim_options(const std::vector<std::string>& args, const char* bootstrap_secret,
                                 const char* relay_secret, SimOptions& options, std::string& error);

// The one-line usage (options, secrets, control lines).
const char* sim_usage();

}  // namespace zeq::hostbridge_sim
