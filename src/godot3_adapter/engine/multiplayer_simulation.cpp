/*
 * Links the multiplayer session's network simulation to scripts and to the process environment.
 * apply_environment_simulation reads settings from an environment variable. set_session_simulation
 * turns a script Dictionary into name and value entries for the session to check. The read-back
 * functions convert session state into engine Dictionaries through ScriptValue and to_variant, and
 * warn_if_simulating prints a warning while a simulation is active.
 */
#include "godot3_adapter/engine/multiplayer_simulation.h"

#include <atomic>
#include <string>
#include <vector>

#include "adapter/engine_errors.h"
#include "adapter/multiplayer_dictionaries.h"
#include "gdnative/engine_singletons.h"
#include "gdnative/engine_string.h"
#include "gdnative/engine_variant.h"
#include "godot3_adapter/engine/engine_services.h"

namespace zeq::godot3_adapter {
namespace {

using gdnative::Dictionary;
using gdnative::Variant;

constexpr char kEnvironmentName[] = "ZEQ_NETWORK_SIMULATION";

// Shared by all sessions and threads; exchange lets only the first bad parse print its warning.
std::atomic<bool> environment_warned{false};

}  // namespace

void apply_environment_simulation(network::MultiplayerSession& session) {
    const gdnative::EngineOS* os = gdnative::EngineOS::instance();
    if (os == nullptr) {
        return;
    }
    const std::string text = os->environment(kEnvironmentName);
    // An unset or empty variable leaves the session's simulation untouched.
    if (text.empty()) {
        return;
    }
    network::NetworkSimulation settings;
    std::string error;
    // After a parse error nothing is applied, so the session keeps the simulation it had.
    if (!network::parse_network_simulation(text, settings, error)) {
        if (!environment_warned.exchange(true)) {
            const std::string warning = std::string(kEnvironmentName) + " ignored, network simulation is off: " + error;
            gdnative::print_engine_warning(warning.c_str(), "apply_environment_simulation");
        }
        return;
    }
    session.set_network_simulation(settings);
}

int64_t set_session_simulation(network::MultiplayerSession& session, const Dictionary& settings) {
    std::vector<network::NetworkSimulationEntry> entries;
    for (const Variant& key : settings.keys()) {
        network::NetworkSimulationEntry entry;
        entry.name = key.to_string().utf8();
        const Variant value = settings.get(key);
        // Only ints and reals count as numbers; any other type, such as the String "30", gets
        // is_number false and value 0, and the session judges the entry.
        entry.is_number = value.type() == GODOT_VARIANT_TYPE_INT || value.type() == GODOT_VARIANT_TYPE_REAL;
        entry.value = entry.is_number ? value.to_real() : 0;
        entries.push_back(std::move(entry));
    }
    // engine_error turns the session's result into the script-facing error code.
    return adapter::engine_error(session.set_network_simulation(entries));
}

Dictionary session_simulation(const network::MultiplayerSession& session) {
    return to_variant(adapter::simulation_dictionary(session.network_simulation())).to_dictionary();
}

void warn_if_simulating(const network::MultiplayerSession& session, const char* function) {
    const network::NetworkSimulation& settings = session.simulation_in_use();
    // An inactive simulation prints nothing.
    if (!settings.active()) {
        return;
    }
    const std::string warning = "ZEQ network simulation is on: " + network::describe_network_simulation(settings);
    gdnative::print_engine_warning(warning.c_str(), function);
}

Dictionary session_stats(const network::MultiplayerSession& session, uint64_t receive_queue_dropped) {
    return to_variant(adapter::stats_dictionary(session.stats(), receive_queue_dropped)).to_dictionary();
}

}  // namespace zeq::godot3_adapter
