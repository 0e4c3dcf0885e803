/*
 * Answers session commands. Only the data-plane request is served: the room is placed on a relay
 * through state.placement under placement_lock. Then, under state.lock, a descriptor JSON is built
 * for the matching room and player using that relay's address. Any failure leaves success false
 * and a message naming the reason.
 */
#include "hostbridge_sim/data_plane_answer.h"

#include <mutex>

#include "hostbridge_sim/sim_log.h"

namespace zeq::hostbridge_sim {
namespace {

// The relay `room_id` is on, over the single-relay settings (whose secret it
// keeps). False when no relay takes rooms.
bool place_room(SimState& state, const std::string& room_id, RelaySettings& relay) {
    // Starting from the single-relay settings carries over every field except host and ports, such
    // as the secret.
    relay = state.relay;
    std::lock_guard<std::mutex> guard(state.placement_lock);
    RelayTarget target;
    const bool placed = state.placement.place(room_id, target);
    if (placed && (target.host != relay.host || target.tcp_port != relay.tcp_port)) {
        log_line("room " + room_id + " is on relay " + target.host + ":" + std::to_string(target.tcp_port));
    }
    // The address is copied even when placement fails; the caller then ignores the relay.
    relay.host = target.host;
    relay.tcp_port = target.tcp_port;
    relay.udp_port = target.udp_port;
    return placed;
}

session_pb::SessionServerMessage unsupported(const session_pb::SessionCommandRequest& command) {
    session_pb::SessionServerMessage answer;
    auto* result = answer.mutable_command_result();
    result->set_request_id(command.request_id());
    result->set_message("command not supported by the simulator");
    return answer;
}

}  // namespace

session_pb::SessionServerMessage answer_command(SimState& state, const std::string& room_id,
                                                const std::string& player_id,
                                                const session_pb::SessionCommandRequest& command) {
    if (command.command() != session_pb::SESSION_COMMAND_TYPE_REQUEST_DATA_PLANE) {
        return unsupported(command);
    }
    session_pb::SessionServerMessage answer;
    auto* data_plane = answer.mutable_data_plane();
    data_plane->set_request_id(command.request_id());
    std::string json;
    std::string error;
    RelaySettings relay;
    const bool placed = place_room(state, room_id, relay);
    // An unplaced room still reaches the loop below, but `placed` being false skips every room.
    if (!placed) {
        error = "no relay takes rooms";
        log_line("room " + room_id + ": no relay takes rooms");
    }
    {
        std::lock_guard<std::mutex> guard(state.lock);
        for (const SimRoom& room : state.rooms) {
            // A placed room id that matches no room leaves error empty, so the message ends right
            // after the colon.
            if (placed && room.id == room_id && make_descriptor_json(room, player_id, relay, json, error)) {
                data_plane->set_success(true);
                data_plane->mutable_descriptor_()->set_mode(session_pb::SESSION_DATA_PLANE_MODE_DIRECT_KCP);
                data_plane->mutable_descriptor_()->set_sdk_descriptor_json(json);
            }
        }
    }
    // success is false unless a matching room's descriptor was built, so this covers placement
    // failure, an unknown room and a failed descriptor alike.
    if (!data_plane->success()) {
        data_plane->set_message("data plane unavailable: " + error);
    }
    log_line("session " + player_key(room_id, player_id) + ": data plane requested");
    return answer;
}

}  // namespace zeq::hostbridge_sim
