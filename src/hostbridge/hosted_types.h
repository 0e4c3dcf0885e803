#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeq::hostbridge {

// What a game's script hands over to join a hosted room; all three are required.
struct HostedBootstrapContext {
    std::string launch_ticket;
    std::string bootstrap_endpoint;
    std::string bootstrap_secret;
};

struct HostedPlayer {
    std::string id;
    std::string name;

    bool operator==(const HostedPlayer& other) const { return id == other.id && name == other.name; }
    bool operator!=(const HostedPlayer& other) const { return !(*this == other); }
};

struct DataPlaneTcpEndpoint {
    std::string host;
    uint16_t port = 0;
    std::string token;
    uint64_t expires_at_unix_ms = 0;
    uint32_t frame_max_bytes = 0;
};

struct DataPlaneUdpEndpoint {
    std::string host;
    uint16_t port = 0;
    std::string token;  // always the TCP token
    uint32_t payload_max_bytes = 0;
};

// Where the data plane of the room is, and who is in the room.
struct DataPlaneDescriptor {
    std::string room_id;
    std::string player_id;
    std::string host_id;
    std::vector<HostedPlayer> players;
    DataPlaneTcpEndpoint tcp;
    DataPlaneUdpEndpoint udp;
};

enum class HostedRoomEventKind : int32_t {
    player_joined = 0,
    player_left = 1,
    host_transferred = 2,
    detached = 3,
};

struct HostedRoomEvent {
    HostedRoomEventKind kind = HostedRoomEventKind::player_joined;
    std::string player_id;
    std::string player_name;
    std::string previous_host_id;
    std::string current_host_id;
    std::string reason;
};

}  // namespace zeq::hostbridge
