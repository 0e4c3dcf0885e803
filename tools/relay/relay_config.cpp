/*
 * Turns the relay's argument list into a command, plus either serve settings or a mint request,
 * and builds the usage text from the same defaults. parse_relay_command_line resets the outputs
 * and lets a leading "mint" pick the mode. It then hands each flag to parse_serve_setting or
 * parse_mint_setting, which pull the flag's value through one ArgumentReader. That reader walks
 * the list and writes its messages into the caller's error string. Every number goes through
 * parse_number's digit and range check, and roster and listen texts have their own parsers. Checks
 * that involve more than one setting run only after every flag is read.
 */
#include "relay/relay_config.h"

#include <limits>

namespace zeq::relay {
namespace {

// 16u << 20 is 16777216 bytes, the highest value --frame-max-bytes accepts.
constexpr uint32_t kMaxFrameBytes = 16u << 20;
// A datagram of limit + 512 payload bytes, plus our header, must stay within
// what one UDP datagram can carry.
constexpr uint32_t kMaxUdpPayloadLimit = 64000;

// Decimal digits only, within [low, high].
bool parse_number(const std::string& text, uint64_t low, uint64_t high, uint64_t& out) {
    // At most 19 digits, so the accumulation below cannot overflow: the largest 19-digit number,
    // 9999999999999999999, is below 2^64 (about 1.8e19). A sign, a space or an empty text is
    // refused rather than read as zero.
    if (text.empty() || text.size() > 19) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Leading zeros pass, so "007" is 7. On any failure `out` is left as it was.
    if (value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// Walks the argument list once, front to back. It holds references to the list and to the error
// string, so both must outlive it; every message it writes lands in the caller's `error`.
class ArgumentReader {
public:
    ArgumentReader(const std::vector<std::string>& args, std::string& error) : args_(args), error_(error) {}

    bool done() const { return next_ >= args_.size(); }
    // No bounds check: callers test done() first.
    const std::string& take() { return args_[next_++]; }

    // The next argument is taken as the value whatever it looks like, so "--bind --tcp-port" makes
    // "--tcp-port" the bind address.
    bool value(const std::string& name, std::string& out) {
        if (done()) {
            error_ = name + " needs a value";
            return false;
        }
        out = take();
        return true;
    }

    // The cast on success narrows without a check, so each caller's `high` must fit T. For
    // example, ports are held to 65535 for uint16_t, and kMaxSize is the uint32_t maximum for
    // size_t fields.
    template <typename T>
    bool number(const std::string& name, uint64_t low, uint64_t high, T& out) {
        std::string text;
        uint64_t parsed = 0;
        if (!value(name, text)) {
            return false;
        }
        if (!parse_number(text, low, high, parsed)) {
            error_ = name + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high);
            return false;
        }
        out = static_cast<T>(parsed);
        return true;
    }

private:
    const std::vector<std::string>& args_;
    std::string& error_;
    size_t next_ = 0;
};

// Matches one serve flag and reads its value straight into `config`. Missing or out-of-range
// values get their message from the reader, which shares the same error string; only the listen
// text and unknown names set `error` here.
bool parse_serve_setting(const std::string& name, ArgumentReader& reader, RelayConfig& config, std::string& error) {
    constexpr uint64_t kMaxSize = std::numeric_limits<uint32_t>::max();
    if (name == "--bind") return reader.value(name, config.bind_address);
    if (name == "--tcp-port") return reader.number(name, 0, 65535, config.tcp_port);
    if (name == "--udp-port") return reader.number(name, 0, 65535, config.udp_port);
    if (name == "--secret-file") return reader.value(name, config.secret_file);
    if (name == "--frame-max-bytes") return reader.number(name, 1, kMaxFrameBytes, config.frame_max_bytes);
    if (name == "--udp-payload-max-bytes")
        return reader.number(name, 1, kMaxUdpPayloadLimit, config.udp_payload_max_bytes);
    if (name == "--max-rooms") return reader.number(name, 1, kMaxSize, config.max_rooms);
    if (name == "--max-room-players") return reader.number(name, 1, kRelayMaxSlot, config.max_room_players);
    if (name == "--max-connections") return reader.number(name, 1, kMaxSize, config.max_connections);
    if (name == "--tcp-queue-max-bytes") return reader.number(name, 1, kMaxSize, config.tcp_queue_max_bytes);
    if (name == "--udp-queue-max-datagrams") return reader.number(name, 1, kMaxSize, config.udp_queue_max_datagrams);
    if (name == "--handshake-timeout-ms") return reader.number(name, 1, 600000, config.handshake_timeout_ms);
    if (name == "--idle-timeout-ms") return reader.number(name, 0, 86400000, config.idle_timeout_ms);
    if (name == "--drain-seconds") return reader.number(name, 0, 86400, config.drain_seconds);
    if (name == "--metrics-listen") {
        std::string text;
        if (!reader.value(name, text)) {
            return false;
        }
        // parse_listen_text writes the address and port only on success, so a bad value leaves
        // metrics off.
        if (!parse_listen_text(text, config.metrics_address, config.metrics_port)) {
            error = "--metrics-listen takes ADDRESS:PORT, e.g. 127.0.0.1:9464 or [::1]:9464";
            return false;
        }
        return true;
    }
    error = "unknown setting " + name;
    return false;
}

// As for serve flags, but into `mint`. The ttl bound 315360000000 ms is 3650 days.
bool parse_mint_setting(const std::string& name, ArgumentReader& reader, MintRequest& mint, std::string& error) {
    if (name == "--room") return reader.value(name, mint.room_id);
    if (name == "--player") return reader.value(name, mint.player_id);
    if (name == "--ttl-ms") return reader.number(name, 1, 315360000000ull, mint.ttl_ms);
    if (name == "--secret-file") return reader.value(name, mint.secret_file);
    if (name == "--roster") {
        std::string text;
        if (!reader.value(name, text)) {
            return false;
        }
        // parse_roster_text empties the roster on failure, so the "needs --roster" check below
        // also fires after a bad roster.
        if (!parse_roster_text(text, mint.roster)) {
            error = "--roster takes SLOT:ID[,SLOT:ID...] with slots 1 to 64";
            return false;
        }
        return true;
    }
    error = "unknown mint setting " + name;
    return false;
}

}  // namespace

// Splits on commas and takes each item's first colon, so an id may itself hold colons: "1:a:b" is
// slot 1, id "a:b". Tracing "1:alice,2:bob": the first item is "1:alice" (0 to 7), start moves to
// 8, find gives npos so end is 13, giving "2:bob", and start 14 ends the loop. Duplicate slots or
// ids are not checked here.
bool parse_roster_text(const std::string& text, std::vector<RelayRosterEntry>& roster) {
    roster.clear();
    size_t start = 0;
    // `<=` makes an empty text, or one ending in a comma, yield an empty last item, which has no
    // colon and fails the whole roster.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string item = text.substr(start, end - start);
        const size_t colon = item.find(':');
        uint64_t slot = 0;
        if (colon == std::string::npos || !parse_number(item.substr(0, colon), 1, kRelayMaxSlot, slot) ||
            colon + 1 >= item.size()) {
            roster.clear();
            return false;
        }
        roster.push_back({item.substr(colon + 1), static_cast<uint8_t>(slot)});
        start = end + 1;
    }
    return !roster.empty();
}

bool parse_listen_text(const std::string& text, std::string& address, uint16_t& port) {
    // The last colon splits off the port, so "[::1]:9464" gives host "[::1]" and port "9464".
    // colon == 0 refuses an empty host.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        // size < 3 refuses "[]"; the brackets are then stripped.
        if (host.size() < 3 || host.back() != ']') {
            return false;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    // Only hex digits, '.' and ':' pass, so a host name such as "localhost" is refused; the
    // address must be numeric.
    for (char c : host) {
        const bool allowed =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
        if (!allowed) {
            return false;
        }
    }
    uint64_t number = 0;
    if (!parse_number(text.substr(colon + 1), 0, 65535, number)) {
        return false;
    }
    // The outputs are written only after every check, so a failure leaves them untouched.
    address = host;
    port = static_cast<uint16_t>(number);
    return true;
}

bool parse_relay_command_line(const std::vector<std::string>& args, RelayCommand& command, RelayConfig& config,
                              MintRequest& mint, std::string& error) {
    // All outputs restart from their defaults, so values from an earlier call never leak in.
    config = RelayConfig();
    mint = MintRequest();
    command = RelayCommand::serve;
    ArgumentReader reader(args, error);
    // "mint" counts only as the first argument; anywhere later it is an unknown setting.
    if (!reader.done() && args.front() == "mint") {
        reader.take();
        command = RelayCommand::mint;
    }
    while (!reader.done()) {
        const std::string name = reader.take();
        // Help wins at once, even after valid settings, and skips the checks below.
        if (name == "--help" || name == "-h") {
            command = RelayCommand::help;
            return true;
        }
        const bool ok = command == RelayCommand::mint ? parse_mint_setting(name, reader, mint, error)
                                                      : parse_serve_setting(name, reader, config, error);
        if (!ok) {
            return false;
        }
    }
    // ttl_ms and secret_file have fallbacks; room, player and roster do not.
    if (command == RelayCommand::mint && (mint.room_id.empty() || mint.player_id.empty() || mint.roster.empty())) {
        error = "mint needs --room, --player and --roster";
        return false;
    }
    // One frame is counted as its payload plus 4 bytes. With the defaults, 8388608 bytes of queue
    // easily hold 65536 + 4.
    if (command == RelayCommand::serve &&
        config.tcp_queue_max_bytes < static_cast<size_t>(config.frame_max_bytes) + 4) {
        error = "--tcp-queue-max-bytes must hold at least one frame of --frame-max-bytes";
        return false;
    }
    return true;
}

// The shown defaults come from a fresh RelayConfig, so each "(...)" follows the struct's
// initializers.
std::string relay_usage() {
    const RelayConfig d;
    const auto n = [](uint64_t value) { return std::to_string(value); };
    return "usage: zeq-relay [SETTINGS] | zeq-relay mint --room ROOM --player PLAYER "
           "--roster SLOT:ID[,SLOT:ID...] [--ttl-ms N] [--secret-file PATH] | zeq-relay --help\n"
           "settings:\n"
           "  --bind ADDRESS                 address of both sockets (" +
           d.bind_address +
           ")\n"
           "  --tcp-port PORT                reliable channel; 0 = any free port (" +
           n(d.tcp_port) +
           ")\n"
           "  --udp-port PORT                unreliable channel; 0 = any free port (" +
           n(d.udp_port) +
           ")\n"
           "  --secret-file PATH             file holding the token secret; otherwise ZEQ_RELAY_SECRET\n"
           "  --frame-max-bytes N            largest TCP frame payload (" +
           n(d.frame_max_bytes) +
           ")\n"
           "  --udp-payload-max-bytes N      payload limit told to datagram clients (" +
           n(d.udp_payload_max_bytes) +
           ")\n"
           "  --max-rooms N                  rooms at once (" +
           n(d.max_rooms) +
           ")\n"
           "  --max-room-players N           largest roster of a room (" +
           n(d.max_room_players) +
           ")\n"
           "  --max-connections N            TCP connections at once (" +
           n(d.max_connections) +
           ")\n"
           "  --tcp-queue-max-bytes N        bytes waiting for one TCP reader before it is dropped (" +
           n(d.tcp_queue_max_bytes) +
           ")\n"
           "  --udp-queue-max-datagrams N    datagrams waiting for the socket; more are dropped (" +
           n(d.udp_queue_max_datagrams) +
           ")\n"
           "  --handshake-timeout-ms N       time a new TCP connection has to authenticate (" +
           n(d.handshake_timeout_ms) +
           ")\n"
           "  --idle-timeout-ms N            a player silent this long is dropped; 0 = never (" +
           n(d.idle_timeout_ms) +
           ")\n"
           "  --metrics-listen ADDRESS:PORT  serve /metrics, /healthz and /readyz over HTTP there (off)\n"
           "  --drain-seconds N              after SIGTERM, how long running rooms may finish (" +
           n(d.drain_seconds) +
           ")\n"
           "SIGTERM drains: no new rooms, running ones go on until empty or the drain time is over;\n"
           "SIGINT or a second SIGTERM stops at once.\n"
           "mint prints a token signed with the same secret; --ttl-ms defaults to 3600000.\n";
}

}  // namespace zeq::relay
