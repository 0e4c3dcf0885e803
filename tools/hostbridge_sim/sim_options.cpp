/*
 * Turns the command line into SimOptions: each option takes exactly one value, handed to
 * apply_option, which passes room and relay strings to their parsers. After the loop, the
 * single-relay options become the first relay target when either port was given. The result is
 * refused unless a bootstrap name, at least one room, at least one relay and both secrets are
 * present.
 */
#include "hostbridge_sim/sim_options.h"

#include <cstdlib>

namespace zeq::hostbridge_sim {
namespace {

constexpr const char* kUsage =
    "usage: zeq-hostbridge-sim --bootstrap NAME --room ROOM:PLAYER=TICKET[,...] [--room ...] "
    "([--relay-host HOST] --relay-tcp-port N --relay-udp-port N | --relay HOST:TCP_PORT:UDP_PORT[:READY_PORT] ...; "
    "each room goes to the answering relay with the fewest rooms)  (secrets from ZEQ_HOSTBRIDGE_SECRET "
    "and ZEQ_RELAY_SECRET; stdin lines: joined|left|host|started ROOM PLAYER, "
    "detach ROOM PLAYER REASON, session-error ROOM PLAYER CODE MESSAGE, bootstrap-error CODE MESSAGE, quit; "
    "SIGINT/SIGTERM or Ctrl+C stop it too; when an attached session pipe closes, the rest of the room "
    "hears that its player left)";

// strtol takes the longest numeric prefix, so end must sit on the terminator: "80x" and "" are
// refused, as are 0 and values above 65535.
bool parse_port(const char* text, uint16_t& port) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    port = static_cast<uint16_t>(value);
    return end != text && *end == '\0' && value > 0 && value <= 65535;
}

// One option and its value; false with `error` (or "" for "bad option").
bool apply_option(const std::string& option, const std::string& value, SimOptions& options, std::string& error) {
    SimRoom room;
    RelayTarget relay_target;
    if (option == "--bootstrap") {
        options.bootstrap_name = value;
        return true;
    }
    if (option == "--room" && parse_room_option(value, room, error)) {
        options.rooms.push_back(room);
        return true;
    }
    // A host holding a quote or backslash falls through to false with an empty error, which
    // becomes "bad option"; a failed --room keeps the error its parser set.
    if (option == "--relay-host" && value.find_first_of("\"\\") == std::string::npos) {
        options.relay.host = value;
        return true;
    }
    if ((option == "--relay-tcp-port" && parse_port(value.c_str(), options.relay.tcp_port)) ||
        (option == "--relay-udp-port" && parse_port(value.c_str(), options.relay.udp_port))) {
        return true;
    }
    if (option == "--relay" && parse_relay_target(value, relay_target, error)) {
        options.relays.push_back(relay_target);
        return true;
    }
    return false;
}

bool is_set(const char* variable) { return variable != nullptr && *variable != '\0'; }

}  // namespace

OptionsOutcome parse_sim_options(const std::vector<std::string>& args, const char* bootstrap_secret,
                                 const char* relay_secret, SimOptions& options, std::string& error) {
    error.clear();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        // --help wins only if it is reached before an error; options after it are not read.
        if (option == "--help") {
            return OptionsOutcome::help;
        }
        // An option with no value after it is a usage error with an empty error, so only the usage
        // is printed.
        if (i + 1 >= args.size()) {
            return OptionsOutcome::usage_error;
        }
        const std::string& value = args[++i];
        if (!apply_option(option, value, options, error)) {
            if (error.empty()) {
                error = "bad option " + option;
            }
            return OptionsOutcome::usage_error;
        }
    }
    // The single relay goes first, ahead of every --relay.
    const bool single_relay = options.relay.tcp_port != 0 || options.relay.udp_port != 0;
    if (single_relay) {
        RelayTarget target;
        target.host = options.relay.host;
        target.tcp_port = options.relay.tcp_port;
        target.udp_port = options.relay.udp_port;
        options.relays.insert(options.relays.begin(), target);
    }
    // Example: --relay-tcp-port 9000 alone makes single_relay true while udp_port stays 0, which
    // this check turns into a usage error.
    if (options.bootstrap_name.empty() || options.rooms.empty() || options.relays.empty() ||
        (single_relay && (options.relay.tcp_port == 0 || options.relay.udp_port == 0)) || !is_set(bootstrap_secret) ||
        !is_set(relay_secret)) {
        return OptionsOutcome::usage_error;
    }
    options.bootstrap_secret = bootstrap_secret;
    options.relay.secret = relay_secret;
    return OptionsOutcome::run;
}

const char* sim_usage() { return kUsage; }

}  // namespace zeq::hostbridge_sim
