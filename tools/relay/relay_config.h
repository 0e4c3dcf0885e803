#pragma once

// The relay's settings and its command line:
//   zeq-relay [settings]            serve rooms
//   zeq-relay mint ...              print a token for a room
//   zeq-relay --help                usage and settings
// The secret is never a command-line value (it would show in process lists):
// it comes from ZEQ_RELAY_SECRET or from the file named by --secret-file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "relay_token/token_claims.h"

namespace zeq::relay {

struct RelayConfig {
    std::string bind_address = "127.0.0.1";
    uint16_t tcp_port = 27800;  // 0: any free port, printed at start
    uint16_t udp_port = 27801;
    std::string secret_file;                // empty: ZEQ_RELAY_SECRET
    uint32_t frame_max_bytes = 65536;       // largest TCP frame payload, either way
    uint32_t udp_payload_max_bytes = 1200;  // the limit told to datagram clients
    size_t max_rooms = 1024;
    size_t max_room_players = 64;
    size_t max_connections = 4096;          // TCP connections, joined or not
    size_t tcp_queue_max_bytes = 8u << 20;  // per connection; a reader that lags more is dropped
    size_t udp_queue_max_datagrams = 1024;  // waiting for the socket; more are dropped
    uint32_t handshake_timeout_ms = 5000;
    uint32_t idle_timeout_ms = 90000;  // no frame for this long ends a player; 0 = never
    // The HTTP endpoint of /metrics, /healthz and /readyz; off while the
    // address is empty.
    std::string metrics_address;
    uint16_t metrics_port = 0;
    // After SIGTERM: how long running rooms may go on before the relay stops.
    uint32_t drain_seconds = 30;
};

struct MintRequest {
    std::string room_id;
    std::string player_id;
    std::vector<RelayRosterEntry> roster;
    uint64_t ttl_ms = 3600000;
    std::string secret_file;
};

enum class RelayCommand { serve, mint, help };

// Reads the arguments after the program name. False with a message when an
// argument is unknown, a value is missing or out of range.
bool parse_relay_command_line(const std::vector<std::string>& args, RelayCommand& command, RelayConfig& config,
                              MintRequest& mint, std::string& error);

// "SLOT:ID,SLOT:ID,...": slots 1..64, ids non-empty. The token's own rules
// (distinct slots and ids, slot 1 present) are checked when it is minted.
bool parse_roster_text(const std::string& text, std::vector<RelayRosterEntry>& roster);

// "ADDRESS:PORT" or "[IPV6]:PORT" with a numeric address and a port of
// 0..65535 (0: any free port). The address is not resolved here.
bool parse_listen_text(const std::string& text, std::string& address, uint16_t& port);

// One line of usage, then one line per setting.
std::string relay_usage();

}  // namespace zeq::relay
