/*
 * Turns the command line, SOAK_SECONDS and SOAK_NET into SoakOptions, and puts the first problem
 * found into `error` as a message. The seconds variable is read before the arguments, so a
 * --seconds on the command line overrides it. SOAK_NET is parsed on its own by parse_soak_network.
 */
#include "soak_options.h"

#include <cerrno>
#include <cstdlib>

namespace zeq::soak {
namespace {

constexpr long kMinSeconds = 10;
constexpr long kMaxSeconds = 7 * 24 * 3600;

// Accepts only a whole decimal number from 10 s to a week with nothing after it. "90s" stops
// strtol at the 's' and fails, and so does a value past the range of long (errno is set). On
// failure `seconds` keeps its old value.
bool parse_seconds(const std::string& text, int& seconds) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || value < kMinSeconds || value > kMaxSeconds) {
        return false;
    }
    seconds = static_cast<int>(value);
    return true;
}

}  // namespace

const char* soak_usage() {
    return "usage: zeq-soak [--seconds N] [--seed N]   (N seconds, 10 or more; default SOAK_SECONDS or 600)";
}

bool parse_soak_options(const std::vector<std::string>& args, const char* seconds_variable, SoakOptions& options,
                        std::string& error) {
    if (seconds_variable != nullptr && *seconds_variable != '\0' && !parse_seconds(seconds_variable, options.seconds)) {
        error =
            std::string("SOAK_SECONDS must be a whole number of seconds from 10 on, not \"") + seconds_variable + "\"";
        return false;
    }
    // --help takes no value, and parsing goes on after it. Every other name takes the next
    // argument as its value, so a lone "--foo" at the end reports a missing value rather than an
    // unknown option.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help" || name == "-h") {
            options.help = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            error = "missing value after " + name;
            return false;
        }
        const std::string& value = args[++i];
        if (name == "--seconds") {
            if (!parse_seconds(value, options.seconds)) {
                error = "--seconds wants a whole number from 10 on";
                return false;
            }
        } else if (name == "--seed") {
            char* end = nullptr;
            errno = 0;
            options.seed = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || errno != 0 || *end != '\0') {
                error = "--seed wants a number";
                return false;
            }
            options.seed_given = true;
        } else {
            error = "unknown option " + name;
            return false;
        }
    }
    return true;
}

bool parse_soak_network(const char* variable, SoakOptions& options, std::string& error) {
    // A null or empty variable falls back to the default profile; "off" resets to a
    // default-constructed simulation.
    const std::string text = variable != nullptr && *variable != '\0' ? variable : kDefaultSoakNetwork;
    if (text == "off") {
        options.network = network::NetworkSimulation();
        return true;
    }
    if (!network::parse_network_simulation(text, options.network, error)) {
        error = "SOAK_NET: " + error;
        return false;
    }
    return true;
}

}  // namespace zeq::soak
