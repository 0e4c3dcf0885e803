#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeq::hostbridge_sim {

struct SimPlayer {
    std::string id;
    std::string ticket;
    bool redeemed = false;
    std::string session_secret;  // set when the ticket is redeemed
};

// A room; its first player is the host and holds slot 1, the others follow in order.
struct SimRoom {
    std::string id;
    std::string host_id;
    std::vector<SimPlayer> players;
};

struct RelaySettings {
    std::string host = "127.0.0.1";
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    std::string secret;
};

// "ROOM_ID:PLAYER_ID=TICKET,PLAYER_ID=TICKET,..." with 1 to 64 players.
bool parse_room_option(const std::string& text, SimRoom& room, std::string& error);

// The descriptor JSON for `player_id`, with a relay token for the room's roster.
bool make_descriptor_json(const SimRoom& room, const std::string& player_id, const RelaySettings& relay,
                          std::string& json, std::string& error);

}  // namespace zeq::hostbridge_sim
