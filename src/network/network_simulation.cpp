/*
 * Reads, checks, prints and looks up the simulated link's settings. One table maps each setting's
 * long and short name to its limit and its NetworkSimulation field, so every reader goes through
 * set_network_simulation_value for the range checks. Structured entries use long names and the
 * comma-separated text uses short ones. Both build a fresh record and copy it to the caller only
 * when every entry passes.
 */
#include "network/network_simulation.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>

namespace zeq::network {
namespace {

enum class Limit { delay, percent, rate, seed };

struct Setting {
    const char* name;
    const char* short_name;
    Limit limit;
    // A member pointer lets one code path set or read any double setting.
    double NetworkSimulation::*field;  // null for the seed
};

constexpr Setting kSettings[] = {
    {"latency_ms", "latency", Limit::delay, &NetworkSimulation::latency_ms},
    {"jitter_ms", "jitter", Limit::delay, &NetworkSimulation::jitter_ms},
    {"loss_percent", "loss", Limit::percent, &NetworkSimulation::loss_percent},
    {"duplicate_percent", "duplicate", Limit::percent, &NetworkSimulation::duplicate_percent},
    {"reorder_percent", "reorder", Limit::percent, &NetworkSimulation::reorder_percent},
    {"bandwidth_kbps", "bandwidth", Limit::rate, &NetworkSimulation::bandwidth_kbps},
    {"seed", "seed", Limit::seed, nullptr},
};

// 2^53: every whole number up to it is exact in a double.
constexpr double kMaxSeed = 9007199254740992.0;

// Exact, case-sensitive match against the long names, or the short ones when short_names is set.
const Setting* find_setting(const std::string& name, bool short_names) {
    for (const Setting& setting : kSettings) {
        if (name == (short_names ? setting.short_name : setting.name)) {
            return &setting;
        }
    }
    return nullptr;
}

// Strips only spaces and tabs; text made of nothing else gives an empty string.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// %g keeps at most six significant digits: 0.5 prints as 0.5, 1234567 as 1.23457e+06.
std::string format_number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

bool NetworkSimulation::active() const {
    return latency_ms > 0 || jitter_ms > 0 || loss_percent > 0 || duplicate_percent > 0 || reorder_percent > 0 ||
           bandwidth_kbps > 0;
}

bool set_network_simulation_value(NetworkSimulation& settings, const std::string& name, double value, bool short_names,
                                  std::string& error) {
    const Setting* setting = find_setting(name, short_names);
    if (setting == nullptr) {
        error = "Unknown network simulation setting: " + name;
        return false;
    }
    // Checked before each kind's limits, so inf, nan and negative values are refused for every
    // setting.
    if (!std::isfinite(value) || value < 0) {
        error = "Network simulation setting " + name + " must be a number of 0 or more";
        return false;
    }
    switch (setting->limit) {
    case Limit::delay:
        if (value > kMaxSimulatedDelayMs) {
            error = "Network simulation setting " + name + " must be at most 60000 ms";
            return false;
        }
        break;
    case Limit::percent:
        if (value > 100) {
            error = "Network simulation setting " + name + " must be at most 100";
            return false;
        }
        break;
    // No upper bound; 0 leaves bandwidth uncapped.
    case Limit::rate:
        break;
    case Limit::seed:
        // 42 becomes seed 42, while 12.5 and 1e20 are refused. It returns here because the seed
        // has no double field.
        if (value != std::floor(value) || value > kMaxSeed) {
            error = "Network simulation setting " + name + " must be a whole number";
            return false;
        }
        settings.seed = static_cast<uint64_t>(value);
        return true;
    }
    settings.*(setting->field) = value;
    return true;
}

bool read_network_simulation(const std::vector<NetworkSimulationEntry>& entries, NetworkSimulation& settings,
                             std::string& error) {
    NetworkSimulation read;
    for (const NetworkSimulationEntry& entry : entries) {
        // A known name with a non-number value is reported as not a number. An unknown name goes
        // on and is reported as unknown.
        if (find_setting(entry.name, false) != nullptr && !entry.is_number) {
            error = "Network simulation setting " + entry.name + " is not a number";
            return false;
        }
        if (!set_network_simulation_value(read, entry.name, entry.value, false, error)) {
            return false;
        }
    }
    // Settings left unlisted go back to a default-made record's values; on failure the caller's
    // settings stay as they were.
    settings = read;
    return true;
}

bool parse_network_simulation(const std::string& text, NetworkSimulation& settings, std::string& error) {
    NetworkSimulation parsed;
    size_t start = 0;
    // The <= reads the text after the last comma. Empty parts are skipped: "latency=50,,loss=2,"
    // sets both.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string part = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (part.empty()) {
            continue;
        }
        const size_t equals = part.find('=');
        const std::string name = trimmed(part.substr(0, equals));
        if (equals == std::string::npos) {
            error = "Network simulation setting " + name + " has no value";
            return false;
        }
        const std::string value_text = trimmed(part.substr(equals + 1));
        char* value_end = nullptr;
        errno = 0;
        const double value = std::strtod(value_text.c_str(), &value_end);
        // The whole value must be consumed without a range error: "5ms" stops at m and "1e999"
        // sets ERANGE.
        if (value_text.empty() || *value_end != '\0' || errno != 0) {
            error = "Network simulation setting " + name + " is not a number";
            return false;
        }
        if (!set_network_simulation_value(parsed, name, value, true, error)) {
            return false;
        }
    }
    settings = parsed;
    return true;
}

std::string describe_network_simulation(const NetworkSimulation& settings) {
    return "latency " + format_number(settings.latency_ms) + " ms, jitter " + format_number(settings.jitter_ms) +
           " ms, loss " + format_number(settings.loss_percent) + "%, duplicate " +
           format_number(settings.duplicate_percent) + "%, reorder " + format_number(settings.reorder_percent) +
           "%, bandwidth " +
           (settings.bandwidth_kbps > 0 ? format_number(settings.bandwidth_kbps) + " kbit/s"
                                        : std::string("unlimited")) +
           ", seed " + std::to_string(settings.seed);
}

// Long names only; an unknown name gives 0.
double network_simulation_value(const NetworkSimulation& settings, const std::string& name) {
    const Setting* setting = find_setting(name, false);
    if (setting == nullptr) {
        return 0;
    }
    if (setting->field == nullptr) {
        return static_cast<double>(settings.seed);
    }
    return settings.*(setting->field);
}

}  // namespace zeq::network
