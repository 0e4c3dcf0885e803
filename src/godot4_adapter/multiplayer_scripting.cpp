/*
 * Turns script Dictionaries into calls on a MultiplayerSession, and turns the session's simulation
 * settings and statistics back into Dictionaries. The connect helpers read fixed keys through
 * text_of. A missing key therefore reaches the session as an empty string, and the session decides
 * what that means. Simulation settings come either from the process environment, applied per
 * object by apply_environment_simulation, or from a script Dictionary through
 * set_session_simulation. An unreadable environment value is reported at most once per process,
 * through a flag shared by every session.
 */
#include "godot4_adapter/multiplayer_scripting.h"

#include <atomic>
#include <string>
#include <vector>

#include "adapter/engine_errors.h"
#include "adapter/multiplayer_dictionaries.h"
#include "gdextension/engine_interface.h"
#include "gdextension/engine_singletons.h"
#include "gdextension/variant.h"
#include "godot4_adapter/engine_services.h"

namespace zeq::godot4_adapter {
namespace {

using gdextension::Dictionary;
using gdextension::Variant;

// Read by apply_environment_simulation and also quoted at the start of its warning, so the warning
// names the setting.
constexpr char kEnvironmentName[] = "ZEQ_NETWORK_SIMULATION";

// exchange(true) checks and sets the flag in one atomic step, so objects created at the same time
// still print only one warning.
std::atomic<bool> environment_warned{false};

// A present value of any type is converted with the Variant's to_string, so a number under a text
// key does not fail.
std::string text_of(const Dictionary& dictionary, const char* key) {
    const Variant name = Variant::from_utf8(key);
    if (!dictionary.has(name)) {
        return std::string();
    }
    return dictionary.get(name).to_string().utf8();
}

}  // namespace

network::MultiplayerResult connect_session_from_bootstrap(network::MultiplayerSession& session,
                                                          const Dictionary& context) {
    // All three fields are always assigned, empty when absent, before the whole context is handed
    // to the session in one call.
    hostbridge::HostedBootstrapContext bootstrap;
    bootstrap.launch_ticket = text_of(context, "launch_ticket");
    bootstrap.bootstrap_endpoint = text_of(context, "bootstrap_endpoint");
    bootstrap.bootstrap_secret = text_of(context, "bootstrap_secret");
    return session.connect_from_bootstrap(bootstrap);
}

network::MultiplayerResult connect_session_from_test_context(network::MultiplayerSession& session,
                                                             const Dictionary& context) {
    return session.connect_from_test_context(text_of(context, "sdk_descriptor_json"), text_of(context, "player_id"));
}

void apply_environment_simulation(network::MultiplayerSession& session) {
    const auto os = gdextension::EngineOS::find();
    if (!os) {
        return;
    }
    const std::string text = os->environment(kEnvironmentName);
    // An unset or empty variable leaves the session's simulation as it was, with no warning.
    if (text.empty()) {
        return;
    }
    network::NetworkSimulation settings;
    std::string error;
    // On a parse failure the session is not touched, so its simulation stays at whatever it
    // already held.
    if (!network::parse_network_simulation(text, settings, error)) {
        if (!environment_warned.exchange(true)) {
            const std::string warning = std::string(kEnvironmentName) + " ignored, network simulation is off: " + error;
            gdextension::print_engine_warning(warning.c_str(), "apply_environment_simulation");
        }
        return;
    }
    session.set_network_simulation(settings);
}

int64_t set_session_simulation(network::MultiplayerSession& session, const Dictionary& settings) {
    std::vector<network::NetworkSimulationEntry> entries;
    // Each key becomes one entry named by its text form, so non-text keys still yield a name.
    // Validation of names and values is left to the session, which receives the whole list in one
    // call.
    for (const Variant& key : settings.keys()) {
        network::NetworkSimulationEntry entry;
        entry.name = key.to_string().utf8();
        const Variant value = settings.get(key);
        // Only INT and FLOAT count as numbers. A text "50" gets is_number false and value 0, so
        // the session sees it as not a number rather than as 50.
        entry.is_number =
            value.type() == GDEXTENSION_VARIANT_TYPE_INT || value.type() == GDEXTENSION_VARIANT_TYPE_FLOAT;
        // Both numeric types go through to_real, so an INT latency_ms of 50 arrives as 50.0.
        entry.value = entry.is_number ? value.to_real() : 0;
        entries.push_back(std::move(entry));
    }
    return adapter::engine_error(session.set_network_simulation(entries));
}

Dictionary session_simulation(const network::MultiplayerSession& session) {
    return to_variant(adapter::simulation_dictionary(session.network_simulation())).to_dictionary();
}

void warn_if_simulating(const network::MultiplayerSession& session, const char* function) {
    // Reads simulation_in_use rather than network_simulation, the configured settings that
    // session_simulation reports.
    const network::NetworkSimulation& settings = session.simulation_in_use();
    if (!settings.active()) {
        return;
    }
    const std::string warning = "ZEQ network simulation is on: " + network::describe_network_simulation(settings);
    gdextension::print_engine_warning(warning.c_str(), function);
}

// The dropped count is kept outside the session and merged into the same Dictionary as the
// session's own stats.
Dictionary session_stats(const network::MultiplayerSession& session, uint64_t receive_queue_dropped) {
    return to_variant(adapter::stats_dictionary(session.stats(), receive_queue_dropped)).to_dictionary();
}

}  // namespace zeq::godot4_adapter
