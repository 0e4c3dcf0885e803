#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace zeq::desktop_sim {

// Granted capability flags, by field number of the capability set.
using CapabilitySet = std::set<int32_t>;

struct CapabilityName {
    int32_t field_number;
    const char* option_name;  // as written on the command line: "user_context"
    const char* json_name;    // as written in command results: "userContext"
};

// Every capability flag the session schema declares, in field-number order.
const CapabilityName* capability_names(size_t& count);
CapabilitySet all_capabilities();

// "none", "all", or a comma-separated list of option names (blanks around
// names are ignored). False with `error` for an unknown or empty name.
bool parse_capability_list(const std::string& text, CapabilitySet& out, std::string& error);

// What the simulated desktop tells every game unless a scenario line changes it.
struct SimConfig {
    std::string protocol_version = "1";
    std::string user_id = "sim-user-1";
    std::string account_id = "sim-account-1";
    std::string nickname = "Sim Player";
    std::string display_tag = "SimPlayer#0001";
    CapabilitySet capabilities = all_capabilities();
    uint32_t required_app_id = 0;  // 0: every app id is accepted
    std::string install_root;      // the simulator's own folder
};

}  // namespace zeq::desktop_sim
