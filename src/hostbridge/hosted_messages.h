#pragma once

// How the client fills its requests and reads the bridge's answers, apart
// from any pipe.

#include <string>
#include <vector>

#include "drovo_host_bootstrap.pb.h"
#include "drovo_host_session.pb.h"
#include "hostbridge/hosted_types.h"

namespace zeq::hostbridge {

namespace bootstrap_pb = velto::desktop::hostbridge::bootstrap;
namespace session_pb = velto::desktop::hostbridge::session;

inline constexpr const char* kDataPlaneRequestId = "godot-data-plane";

// The four fields of a redeemed ticket that the session needs.
struct RedeemedTicket {
    std::string room_id;
    std::string player_id;
    std::string session_endpoint;
    std::string session_secret;
};

bootstrap_pb::BootstrapRequest make_bootstrap_request(const HostedBootstrapContext& context);
session_pb::SessionClientMessage make_attach_request(const RedeemedTicket& ticket);
session_pb::SessionClientMessage make_data_plane_request();

// Checks one bootstrap answer; false with the error text to report.
bool read_bootstrap_response(const std::string& payload, RedeemedTicket& ticket, std::string& error);

// code + ": " + message; the separator is there even when either is empty.
std::string session_error_text(const std::string& code, const std::string& message);

// A snapshot with a room replaces the host and the player list; one without
// leaves both as they are.
void apply_room_snapshot(const session_pb::SessionRoomSnapshotEvent& snapshot, std::string& host_id,
                         std::vector<HostedPlayer>& players);

// True with `event` filled for the room event types the game hears about
// (player joined, player left, host transferred).
bool room_event_for_game(const session_pb::SessionRoomEvent& message, HostedRoomEvent& event);

enum class DataPlaneAnswer {
    not_ours,    // another request id: keep waiting
    descriptor,  // `text` is the descriptor JSON
    refused,     // `text` is the error to report
};
DataPlaneAnswer read_data_plane_response(const session_pb::SessionDataPlaneResponse& response, std::string& text);

}  // namespace zeq::hostbridge
