/*
 * Builds the client's protobuf requests and reads the bridge's answers without touching any pipe.
 * One request redeems a launch ticket with its secret, another attaches to the room named in the
 * redeemed ticket, and a third asks for the data plane under a fixed request id. The readers check
 * the bootstrap answer and fold room snapshots into the host id and player list. They also map
 * room events to the three kinds the game hears about, and sort data-plane responses by that
 * request id.
 */
#include "hostbridge/hosted_messages.h"

namespace zeq::hostbridge {

bootstrap_pb::BootstrapRequest make_bootstrap_request(const HostedBootstrapContext& context) {
    bootstrap_pb::BootstrapRequest request;
    // mutable_redeem_launch_ticket() selects the redeem body and returns the same sub-message on
    // both calls, so ticket and secret end up together.
    request.mutable_redeem_launch_ticket()->set_ticket(context.launch_ticket);
    request.mutable_redeem_launch_ticket()->set_secret(context.bootstrap_secret);
    return request;
}

session_pb::SessionClientMessage make_attach_request(const RedeemedTicket& ticket) {
    session_pb::SessionClientMessage message;
    session_pb::SessionAttachRequest* attach = message.mutable_attach();
    attach->set_secret(ticket.session_secret);
    attach->set_room_id(ticket.room_id);
    attach->set_player_id(ticket.player_id);
    return message;
}

session_pb::SessionClientMessage make_data_plane_request() {
    session_pb::SessionClientMessage message;
    session_pb::SessionCommandRequest* command = message.mutable_command();
    // The fixed id lets read_data_plane_response tell this request's answer apart from others.
    command->set_request_id(kDataPlaneRequestId);
    command->set_command(session_pb::SESSION_COMMAND_TYPE_REQUEST_DATA_PLANE);
    return message;
}

bool read_bootstrap_response(const std::string& payload, RedeemedTicket& ticket, std::string& error) {
    bootstrap_pb::BootstrapResponse response;
    if (!response.ParseFromString(payload)) {
        error = "Hosted bootstrap response could not be decoded";
        return false;
    }
    // An error body is reported as "code: message" through session_error_text.
    if (response.body_case() == bootstrap_pb::BootstrapResponse::kError) {
        error = session_error_text(response.error().code(), response.error().message());
        return false;
    }
    if (response.body_case() == bootstrap_pb::BootstrapResponse::kRedeemLaunchTicket) {
        const bootstrap_pb::RedeemLaunchTicketResponse& redeemed = response.redeem_launch_ticket();
        // All four fields must be non-empty. Otherwise, or when the body is unset or of another
        // kind, the response counts as incomplete and `ticket` is left unchanged.
        if (!redeemed.room_id().empty() && !redeemed.player_id().empty() && !redeemed.session_endpoint().empty() &&
            !redeemed.session_secret().empty()) {
            ticket.room_id = redeemed.room_id();
            ticket.player_id = redeemed.player_id();
            ticket.session_endpoint = redeemed.session_endpoint();
            ticket.session_secret = redeemed.session_secret();
            return true;
        }
    }
    error = "Hosted bootstrap response is incomplete";
    return false;
}

std::string session_error_text(const std::string& code, const std::string& message) { return code + ": " + message; }

void apply_room_snapshot(const session_pb::SessionRoomSnapshotEvent& snapshot, std::string& host_id,
                         std::vector<HostedPlayer>& players) {
    // A snapshot without a room changes neither the host id nor the player list.
    if (!snapshot.has_room()) {
        return;
    }
    host_id = snapshot.room().host_id();
    // The list is replaced wholesale, not merged with earlier players.
    players.clear();
    players.reserve(static_cast<size_t>(snapshot.room().players_size()));
    for (const session_pb::PlayerSnapshot& player : snapshot.room().players()) {
        players.push_back(HostedPlayer{player.id(), player.name()});
    }
}

bool room_event_for_game(const session_pb::SessionRoomEvent& message, HostedRoomEvent& event) {
    switch (message.event_type()) {
    case session_pb::SESSION_ROOM_EVENT_TYPE_PLAYER_JOINED:
        event.kind = HostedRoomEventKind::player_joined;
        break;
    case session_pb::SESSION_ROOM_EVENT_TYPE_PLAYER_LEFT:
        event.kind = HostedRoomEventKind::player_left;
        break;
    case session_pb::SESSION_ROOM_EVENT_TYPE_HOST_TRANSFERRED:
        event.kind = HostedRoomEventKind::host_transferred;
        break;
    // Any other event type returns false, and `event` may then hold a partly written kind.
    default:
        return false;
    }
    // Without a player entry, both the id and the name are empty strings.
    event.player_id = message.has_player() ? message.player().id() : std::string();
    event.player_name = message.has_player() ? message.player().name() : std::string();
    event.previous_host_id = message.previous_host_id();
    event.current_host_id = message.current_host_id();
    // This reader never fills `reason`; it is cleared so that a reused event carries no stale
    // text.
    event.reason.clear();
    return true;
}

DataPlaneAnswer read_data_plane_response(const session_pb::SessionDataPlaneResponse& response, std::string& text) {
    // Another request id leaves `text` untouched, so the caller can keep waiting.
    if (response.request_id() != kDataPlaneRequestId) {
        return DataPlaneAnswer::not_ours;
    }
    // A success flag without a descriptor falls through to the failure text below. A descriptor
    // with empty or missing JSON is refused with DATA_PLANE_DESCRIPTOR_UNAVAILABLE.
    if (response.success() && response.has_descriptor_()) {
        const session_pb::SessionDataPlaneDescriptor& descriptor = response.descriptor_();
        if (descriptor.has_sdk_descriptor_json() && !descriptor.sdk_descriptor_json().empty()) {
            text = descriptor.sdk_descriptor_json();
            return DataPlaneAnswer::descriptor;
        }
        text = "DATA_PLANE_DESCRIPTOR_UNAVAILABLE";
        return DataPlaneAnswer::refused;
    }
    // The bridge's message is used when present, otherwise a generic failure text.
    text = response.message().empty() ? std::string("Data plane request failed") : response.message();
    return DataPlaneAnswer::refused;
}

}  // namespace zeq::hostbridge
