#include "godot3_adapter/engine/multiplayer_simulation.h"

#include <atomic>
#include <string>
#include <vector>

#include "adapter/engine_errors.h"
#include "gdnative/engine_singletons.h"
#include "gdnative/engine_string.h"
#include "gdnative/engine_variant.h"

namespace zeq::godot3_adapter {
namespace {

using gdnative::Dictionary;
using gdnative::Variant;

constexpr char kEnvironmentName[] = "ZEQ_NETWORK_SIMULATION";

std::atomic<bool> environment_warned{false};

Variant count(uint64_t value) { return Variant::from_int(static_cast<int64_t>(value)); }

void set_mode(Dictionary& stats, const char* mode, const network::ModeTraffic& traffic) {
    const std::string suffix = std::string("_") + mode;
    stats.set(("packets_sent" + suffix).c_str(), count(traffic.packets_sent));
    stats.set(("bytes_sent" + suffix).c_str(), count(traffic.bytes_sent));
    stats.set(("packets_received" + suffix).c_str(), count(traffic.packets_received));
    stats.set(("bytes_received" + suffix).c_str(), count(traffic.bytes_received));
}

void set_link(Dictionary& stats, const char* direction, const network::LinkSimulationCounters& link) {
    const std::string prefix = std::string("simulation_") + direction + "_";
    stats.set((prefix + "lost").c_str(), count(link.lost));
    stats.set((prefix + "duplicated").c_str(), count(link.duplicated));
    stats.set((prefix + "reordered").c_str(), count(link.reordered));
    stats.set((prefix + "waiting").c_str(), count(link.waiting));
}

}  // namespace

void apply_environment_simulation(network::MultiplayerSession& session) {
    const gdnative::EngineOS* os = gdnative::EngineOS::instance();
    if (os == nullptr) {
        return;
    }
    const std::string text = os->environment(kEnvironmentName);
    if (text.empty()) {
        return;
    }
    network::NetworkSimulation settings;
    std::string error;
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
        entry.is_number = value.type() == GODOT_VARIANT_TYPE_INT || value.type() == GODOT_VARIANT_TYPE_REAL;
        entry.value = entry.is_number ? value.to_real() : 0;
        entries.push_back(std::move(entry));
    }
    return adapter::engine_error(session.set_network_simulation(entries));
}

Dictionary session_simulation(const network::MultiplayerSession& session) {
    Dictionary result;
    const network::NetworkSimulation& settings = session.network_simulation();
    if (!settings.active()) {
        return result;
    }
    for (const char* key : network::kNetworkSimulationKeys) {
        const double value = network::network_simulation_value(settings, key);
        if (std::string(key) == "seed") {
            result.set(key, Variant::from_int(static_cast<int64_t>(value)));
        } else {
            result.set(key, Variant::from_real(value));
        }
    }
    return result;
}

void warn_if_simulating(const network::MultiplayerSession& session, const char* function) {
    const network::NetworkSimulation& settings = session.simulation_in_use();
    if (!settings.active()) {
        return;
    }
    const std::string warning = "ZEQ network simulation is on: " + network::describe_network_simulation(settings);
    gdnative::print_engine_warning(warning.c_str(), function);
}

Dictionary session_stats(const network::MultiplayerSession& session, uint64_t receive_queue_dropped) {
    const network::MultiplayerStats stats = session.stats();
    Dictionary result;
    set_mode(result, "unreliable", stats.modes[0]);
    set_mode(result, "ordered", stats.modes[1]);
    set_mode(result, "reliable", stats.modes[2]);
    result.set("dropped_send_busy", count(stats.dropped_send_busy));
    result.set("dropped_receive_queue_full", count(receive_queue_dropped));
    result.set("dropped_out_of_order", count(stats.dropped_out_of_order));
    result.set("dropped_reassembly", count(stats.dropped_reassembly));
    result.set("dropped_unknown_sender", count(stats.dropped_unknown_sender));
    result.set("dropped_before_announcement", count(stats.dropped_before_announcement));
    result.set("dropped_foreign", count(stats.dropped_foreign));
    result.set("tcp_send_queue", count(stats.tcp_send_queue));
    result.set("udp_send_queue", count(stats.udp_send_queue));
    result.set("reassemblies_in_progress", count(stats.reassemblies_in_progress));
    result.set("relay_round_trip_ms", Variant::from_real(stats.relay_round_trip_us < 0
                                                             ? -1.0
                                                             : static_cast<double>(stats.relay_round_trip_us) / 1000));
    result.set("simulation_active", Variant::from_bool(stats.simulated));
    set_link(result, "sent", stats.simulated_sent);
    set_link(result, "received", stats.simulated_received);
    return result;
}

}  // namespace zeq::godot3_adapter
