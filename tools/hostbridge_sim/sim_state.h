#pragma once

// What the simulator's threads share: the rooms and their players, the relay
// settings, the messages queued for each attached player and the bootstrap
// errors the control lines asked for.

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drovo_host_bootstrap.pb.h"
#include "drovo_host_session.pb.h"
#include "hostbridge_sim/sim_relays.h"
#include "hostbridge_sim/sim_rooms.h"

namespace zeq::hostbridge_sim {

namespace bootstrap_pb = velto::desktop::hostbridge::bootstrap;
namespace session_pb = velto::desktop::hostbridge::session;

// How long a serving thread waits for input before it looks at `stop` again.
constexpr int kTickMs = 50;
// How long a relay may take to answer the check made when a room is placed.
constexpr int kRelayCheckMs = 1000;

struct SimState {
    std::mutex lock;
    std::vector<SimRoom> rooms;
    RelaySettings relay;  // the secret, and the relay of the single-relay options
    // Its own lock: placing a room checks relays over the network.
    std::mutex placement_lock;
    RelayPlacement placement{[](const RelayTarget& target) { return relay_takes_rooms(target, kRelayCheckMs); }};
    std::string bootstrap_secret;
    // By player_key(); only an attached player has a queue.
    std::map<std::string, std::deque<session_pb::SessionServerMessage>> outbox;
    std::deque<bootstrap_pb::BootstrapError> bootstrap_errors;
    std::string bootstrap_name;
    std::atomic<bool> stop{false};
};

// "ROOM/PLAYER": a player's outbox key and its name in the log.
std::string player_key(const std::string& room_id, const std::string& player_id);

// The session pipe of one player: "<bootstrap>-session-<room>-<player>".
std::string session_pipe_name(const SimState& state, const std::string& room_id, const std::string& player_id);

}  // namespace zeq::hostbridge_sim
