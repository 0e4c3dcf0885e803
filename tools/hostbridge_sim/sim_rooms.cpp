/*
 * Parses a --room value into a SimRoom and builds the JSON descriptor a player uses to reach its
 * relay, carrying a freshly minted relay token signed with the relay secret. The token's claims
 * name the room, the player and the full roster with slot numbers, and they expire an hour after
 * minting. The descriptor also states the relay's TCP frame and UDP payload limits.
 */
#include "hostbridge_sim/sim_rooms.h"

#include <chrono>
#include <set>
#include <sstream>

#include "relay_token/relay_token.h"

namespace zeq::hostbridge_sim {
namespace {

// The relay's own limits, which the descriptor must not exceed.
constexpr uint32_t kRelayFrameMaxBytes = 65536;
constexpr uint32_t kRelayUdpPayloadMaxBytes = 1200;
constexpr uint64_t kTokenLifetimeMs = 3600 * 1000;

}  // namespace

bool parse_room_option(const std::string& text, SimRoom& room, std::string& error) {
    // The room is reset first, so on failure it holds only what was parsed before the error.
    room = SimRoom();
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) {
        error = "--room wants ROOM_ID:PLAYER_ID=TICKET[,PLAYER_ID=TICKET...]";
        return false;
    }
    room.id = text.substr(0, colon);
    std::stringstream entries(text.substr(colon + 1));
    std::string entry;
    std::set<std::string> seen;
    // Example: "r1:a=t1,b=t2" yields player a with ticket t1 and player b with ticket t2, and a,
    // listed first, becomes the host.
    while (std::getline(entries, entry, ',')) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == entry.size()) {
            error = "room " + room.id + ": player entry without PLAYER_ID=TICKET";
            return false;
        }
        SimPlayer player;
        player.id = entry.substr(0, equals);
        player.ticket = entry.substr(equals + 1);
        if (!seen.insert(player.id).second) {
            error = "room " + room.id + ": player " + player.id + " appears twice";
            return false;
        }
        room.players.push_back(player);
    }
    // An empty player list comes from text such as "r1:", which has nothing after the colon.
    if (room.players.empty() || room.players.size() > 64) {
        error = "room " + room.id + ": a room has 1 to 64 players";
        return false;
    }
    room.host_id = room.players.front().id;
    return true;
}

bool make_descriptor_json(const SimRoom& room, const std::string& player_id, const RelaySettings& relay,
                          std::string& json, std::string& error) {
    zeq::relay::RelayTokenClaims claims;
    claims.room_id = room.id;
    claims.player_id = player_id;
    // Slot 1 is the host, the rest in room order.
    uint8_t next = 2;
    for (const SimPlayer& player : room.players) {
        // Example: players a, b, c with host b give b slot 1, a slot 2 and c slot 3.
        const uint8_t slot = player.id == room.host_id ? 1 : next++;
        claims.roster.push_back({player.id, slot});
    }
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    claims.expires_at_unix_ms = now + kTokenLifetimeMs;
    std::string token;
    // A minting failure leaves json untouched and passes the token library's error up.
    if (!zeq::relay::mint_relay_token(claims, relay.secret, token, error)) {
        return false;
    }
    // Ids and hosts are plain text here; the token is base64url and dots.
    json = "{\"version\":1,\"token\":\"" + token +
           "\",\"expiresAtUnixMs\":" + std::to_string(claims.expires_at_unix_ms) +
           ",\"transports\":{\"tcp\":{\"host\":\"" + relay.host + "\",\"port\":" + std::to_string(relay.tcp_port) +
           ",\"frameMaxBytes\":" + std::to_string(kRelayFrameMaxBytes) + "},\"rawUdp\":{\"host\":\"" + relay.host +
           "\",\"port\":" + std::to_string(relay.udp_port) +
           ",\"payloadMaxBytes\":" + std::to_string(kRelayUdpPayloadMaxBytes) + "}}}";
    return true;
}

}  // namespace zeq::hostbridge_sim
