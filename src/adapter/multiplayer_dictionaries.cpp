/*
 * Flattens multiplayer statistics and simulation settings into ordered key/value entries and wraps
 * them as script dictionaries. stats_dictionary appends entries in a fixed order, and two helpers
 * build keys by joining a counter name with a mode suffix or a direction prefix.
 * simulation_dictionary walks the simulation's key list. Unsigned counters become signed integers
 * through a plain cast.
 */
#include "adapter/multiplayer_dictionaries.h"

#include <string>
#include <utility>

namespace zeq::adapter {
namespace {

ScriptValue count(uint64_t value) { return ScriptValue::integer(static_cast<int64_t>(value)); }

void add_mode(ScriptEntries& entries, const char* mode, const network::ModeTraffic& traffic) {
    // The mode goes after the counter name: "ordered" gives packets_sent_ordered through
    // bytes_received_ordered.
    const std::string suffix = std::string("_") + mode;
    entries.push_back({"packets_sent" + suffix, count(traffic.packets_sent)});
    entries.push_back({"bytes_sent" + suffix, count(traffic.bytes_sent)});
    entries.push_back({"packets_received" + suffix, count(traffic.packets_received)});
    entries.push_back({"bytes_received" + suffix, count(traffic.bytes_received)});
}

void add_link(ScriptEntries& entries, const char* direction, const network::LinkSimulationCounters& link) {
    // The direction goes before the counter name: "sent" gives simulation_sent_lost through
    // simulation_sent_waiting.
    const std::string prefix = std::string("simulation_") + direction + "_";
    entries.push_back({prefix + "lost", count(link.lost)});
    entries.push_back({prefix + "duplicated", count(link.duplicated)});
    entries.push_back({prefix + "reordered", count(link.reordered)});
    entries.push_back({prefix + "waiting", count(link.waiting)});
}

}  // namespace

ScriptValue stats_dictionary(const network::MultiplayerStats& stats, uint64_t receive_queue_dropped) {
    ScriptEntries entries;
    // Array index 0, 1 and 2 are labelled unreliable, ordered and reliable, in that order. The key
    // names depend on this pairing of index and name.
    add_mode(entries, "unreliable", stats.modes[0]);
    add_mode(entries, "ordered", stats.modes[1]);
    add_mode(entries, "reliable", stats.modes[2]);
    entries.push_back({"dropped_send_busy", count(stats.dropped_send_busy)});
    // This count comes from the argument rather than from stats, because the received-packet queue
    // belongs to the caller's object.
    entries.push_back({"dropped_receive_queue_full", count(receive_queue_dropped)});
    entries.push_back({"dropped_out_of_order", count(stats.dropped_out_of_order)});
    entries.push_back({"dropped_reassembly", count(stats.dropped_reassembly)});
    entries.push_back({"dropped_unknown_sender", count(stats.dropped_unknown_sender)});
    entries.push_back({"dropped_before_announcement", count(stats.dropped_before_announcement)});
    entries.push_back({"dropped_foreign", count(stats.dropped_foreign)});
    entries.push_back({"tcp_send_queue", count(stats.tcp_send_queue)});
    entries.push_back({"udp_send_queue", count(stats.udp_send_queue)});
    entries.push_back({"reassemblies_in_progress", count(stats.reassemblies_in_progress)});
    // Any negative value means no round trip has been measured yet and is reported as -1.
    // Otherwise microseconds become milliseconds, so 2500 gives 2.5.
    entries.push_back(
        {"relay_round_trip_ms",
         ScriptValue::real(stats.relay_round_trip_us < 0 ? -1.0
                                                         : static_cast<double>(stats.relay_round_trip_us) / 1000)});
    entries.push_back({"simulation_active", ScriptValue::boolean(stats.simulated)});
    add_link(entries, "sent", stats.simulated_sent);
    add_link(entries, "received", stats.simulated_received);
    return ScriptValue::dictionary(std::move(entries));
}

ScriptValue simulation_dictionary(const network::NetworkSimulation& settings) {
    ScriptEntries entries;
    // When the simulation is off, no keys are added at all, so scripts get an empty dictionary
    // rather than zeroed settings.
    if (settings.active()) {
        for (const char* key : network::kNetworkSimulationKeys) {
            const double value = network::network_simulation_value(settings, key);
            // Values arrive as doubles. Only "seed" is cast back to an integer, which truncates
            // any fraction; the other keys stay reals.
            entries.push_back({key, std::string(key) == "seed" ? ScriptValue::integer(static_cast<int64_t>(value))
                                                               : ScriptValue::real(value)});
        }
    }
    return ScriptValue::dictionary(std::move(entries));
}

}  // namespace zeq::adapter
