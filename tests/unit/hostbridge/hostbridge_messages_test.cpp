/*
 * Checks the hosted-session message helpers one by one, without sockets. Parsing the bootstrap
 * answer yields a RedeemedTicket or an error text. A data-plane response is sorted into not_ours,
 * descriptor or refused. Room snapshots and room events are mapped onto the game's roster and
 * event types. The two request builders are checked for the fields they fill. The 4-byte frame
 * length codec is tested at its limits.
 */
#include <gtest/gtest.h>

#include "hostbridge/hosted_frame.h"
#include "hostbridge/hosted_messages.h"

namespace zeq::hostbridge {
namespace {

// Fills every field the reader requires; the token is never among the fields the cases clear.
bootstrap_pb::BootstrapResponse complete_answer() {
    bootstrap_pb::BootstrapResponse response;
    auto* redeemed = response.mutable_redeem_launch_ticket();
    redeemed->set_room_id("r");
    redeemed->set_player_id("p");
    redeemed->set_session_endpoint("s");
    redeemed->set_session_secret("k");
    redeemed->set_token("unused");
    return response;
}

TEST(HostbridgeMessages, BootstrapAnswerRules) {
    struct Case {
        const char* name;
        std::string payload;
        bool ok;
        std::string error;
    };
    // Takes a pointer to one generated clear_ member and returns a serialized complete answer with
    // just that field removed.
    auto without = [](void (bootstrap_pb::RedeemLaunchTicketResponse::*clear)()) {
        bootstrap_pb::BootstrapResponse response = complete_answer();
        (response.mutable_redeem_launch_ticket()->*clear)();
        return response.SerializeAsString();
    };
    // An error body is reported as "code: message".
    bootstrap_pb::BootstrapResponse failure;
    failure.mutable_error()->set_code("TICKET_USED");
    failure.mutable_error()->set_message("already redeemed");
    // With the code unset, the text still keeps the separator, giving ": m".
    bootstrap_pb::BootstrapResponse empty_code;
    empty_code.mutable_error()->set_message("m");
    const std::vector<Case> cases = {
        {"complete", complete_answer().SerializeAsString(), true, ""},
        {"garbage", std::string("\xff\xff\xff", 3), false, "Hosted bootstrap response could not be decoded"},
        {"error body", failure.SerializeAsString(), false, "TICKET_USED: already redeemed"},
        {"error without code", empty_code.SerializeAsString(), false, ": m"},
        {"no body", std::string(), false, "Hosted bootstrap response is incomplete"},
        {"no room", without(&bootstrap_pb::RedeemLaunchTicketResponse::clear_room_id), false,
         "Hosted bootstrap response is incomplete"},
        {"no player", without(&bootstrap_pb::RedeemLaunchTicketResponse::clear_player_id), false,
         "Hosted bootstrap response is incomplete"},
        {"no endpoint", without(&bootstrap_pb::RedeemLaunchTicketResponse::clear_session_endpoint), false,
         "Hosted bootstrap response is incomplete"},
        {"no secret", without(&bootstrap_pb::RedeemLaunchTicketResponse::clear_session_secret), false,
         "Hosted bootstrap response is incomplete"},
    };
    // "no body" shows that an empty payload parses as an empty message and fails only for lacking
    // the redeem body. Undecodable bytes fail earlier with their own text.
    for (const Case& c : cases) {
        RedeemedTicket ticket;
        std::string error;
        EXPECT_EQ(read_bootstrap_response(c.payload, ticket, error), c.ok) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        if (c.ok) {
            // Each field has a distinct one-letter value, so "rpsk" shows each landed in its own
            // member, in that order.
            EXPECT_EQ(ticket.room_id + ticket.player_id + ticket.session_endpoint + ticket.session_secret, "rpsk");
        }
    }
}

TEST(HostbridgeMessages, DataPlaneAnswerRules) {
    struct Case {
        const char* name;
        std::string id;
        bool success;
        bool with_descriptor;
        bool with_json;
        std::string json;
        std::string message;
        DataPlaneAnswer answer;
        std::string text;
    };
    // Only a matching request id is considered, and a foreign id leaves the text empty. Success
    // with non-empty JSON yields the descriptor text. Success with the JSON absent or empty gives
    // DATA_PLANE_DESCRIPTOR_UNAVAILABLE. A failure uses the server message or, failing that, a
    // fixed text. Success without any descriptor gets that same fixed text.
    const std::vector<Case> cases = {
        {"other id", "other", true, true, true, "{}", "", DataPlaneAnswer::not_ours, ""},
        {"json", kDataPlaneRequestId, true, true, true, "{\"a\":1}", "", DataPlaneAnswer::descriptor, "{\"a\":1}"},
        {"json absent", kDataPlaneRequestId, true, true, false, "", "", DataPlaneAnswer::refused,
         "DATA_PLANE_DESCRIPTOR_UNAVAILABLE"},
        {"json empty", kDataPlaneRequestId, true, true, true, "", "", DataPlaneAnswer::refused,
         "DATA_PLANE_DESCRIPTOR_UNAVAILABLE"},
        {"refused quietly", kDataPlaneRequestId, false, true, true, "{}", "", DataPlaneAnswer::refused,
         "Data plane request failed"},
        {"refused", kDataPlaneRequestId, false, false, false, "", "no relay", DataPlaneAnswer::refused, "no relay"},
        {"no descriptor", kDataPlaneRequestId, true, false, false, "", "", DataPlaneAnswer::refused,
         "Data plane request failed"},
    };
    for (const Case& c : cases) {
        session_pb::SessionDataPlaneResponse response;
        response.set_request_id(c.id);
        response.set_success(c.success);
        response.set_message(c.message);
        if (c.with_descriptor) {
            // Setting a port makes the descriptor present, so "json absent" differs from "no
            // descriptor" only by the JSON field.
            response.mutable_descriptor_()->set_port(1);
            if (c.with_json) {
                response.mutable_descriptor_()->set_sdk_descriptor_json(c.json);
            }
        }
        std::string text;
        EXPECT_EQ(read_data_plane_response(response, text), c.answer) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

// A snapshot without a room leaves host and roster untouched. One with a room replaces both in the
// order given (b before a, not sorted), and an empty room clears both.
TEST(HostbridgeMessages, SnapshotsReplaceOnlyWithARoom) {
    std::string host = "old-host";
    std::vector<HostedPlayer> players = {{"x", "X"}};
    session_pb::SessionRoomSnapshotEvent without_room;
    without_room.set_connection_status("connected");
    apply_room_snapshot(without_room, host, players);
    EXPECT_EQ(host, "old-host");
    EXPECT_EQ(players, (std::vector<HostedPlayer>{{"x", "X"}}));

    session_pb::SessionRoomSnapshotEvent with_room;
    with_room.mutable_room()->set_host_id("b");
    for (const char* id : {"b", "a"}) {
        auto* player = with_room.mutable_room()->add_players();
        player->set_id(id);
        player->set_name(std::string("N") + id);
    }
    apply_room_snapshot(with_room, host, players);
    EXPECT_EQ(host, "b");
    EXPECT_EQ(players, (std::vector<HostedPlayer>{{"b", "Nb"}, {"a", "Na"}}));

    session_pb::SessionRoomSnapshotEvent empty_room;
    empty_room.mutable_room();
    apply_room_snapshot(empty_room, host, players);
    EXPECT_TRUE(players.empty());
    EXPECT_EQ(host, "");
}

TEST(HostbridgeMessages, RoomEventsForTheGame) {
    // Only joined, left and host-transferred reach the game, as kinds 0, 1 and 2; the other types
    // make room_event_for_game return false.
    const std::vector<std::pair<session_pb::SessionRoomEventType, int>> cases = {
        {session_pb::SESSION_ROOM_EVENT_TYPE_PLAYER_JOINED, 0},
        {session_pb::SESSION_ROOM_EVENT_TYPE_PLAYER_LEFT, 1},
        {session_pb::SESSION_ROOM_EVENT_TYPE_HOST_TRANSFERRED, 2},
        {session_pb::SESSION_ROOM_EVENT_TYPE_GAME_STARTED, -1},
        {session_pb::SESSION_ROOM_EVENT_TYPE_GAME_ENDED, -1},
        {session_pb::SESSION_ROOM_EVENT_TYPE_UNSPECIFIED, -1},
    };
    for (const auto& [type, kind] : cases) {
        session_pb::SessionRoomEvent message;
        message.set_event_type(type);
        message.mutable_player()->set_id("p");
        message.mutable_player()->set_name("P");
        message.set_previous_host_id("h1");
        message.set_current_host_id("h2");
        HostedRoomEvent event;
        EXPECT_EQ(room_event_for_game(message, event), kind >= 0) << type;
        if (kind >= 0) {
            EXPECT_EQ(static_cast<int>(event.kind), kind);
            // Each source field gets a distinct value, so "pPh1h2" proves every one was copied to
            // its matching member.
            EXPECT_EQ(event.player_id + event.player_name + event.previous_host_id + event.current_host_id, "pPh1h2");
        }
    }
    // A missing player still converts, and the old player_id is overwritten with an empty one
    // rather than kept.
    session_pb::SessionRoomEvent no_player;
    no_player.set_event_type(session_pb::SESSION_ROOM_EVENT_TYPE_PLAYER_LEFT);
    HostedRoomEvent event;
    event.player_id = "stale";
    ASSERT_TRUE(room_event_for_game(no_player, event));
    EXPECT_EQ(event.player_id, "");
}

TEST(HostbridgeMessages, RequestsCarryTheirFieldsOnly) {
    const session_pb::SessionClientMessage request = make_data_plane_request();
    ASSERT_TRUE(request.has_command());
    EXPECT_EQ(request.command().request_id(), "godot-data-plane");
    EXPECT_EQ(request.command().command(), session_pb::SESSION_COMMAND_TYPE_REQUEST_DATA_PLANE);
    // The data-plane command carries only its id and type, with no optional value set.
    EXPECT_FALSE(request.command().has_bool_value() || request.command().has_string_value() ||
                 request.command().has_content_json());
    // The ticket holds room, player, endpoint and secret. The attach message carries secret, room
    // and player, so "krp" also shows the endpoint "e" is left out.
    const auto attach = make_attach_request(RedeemedTicket{"r", "p", "e", "k"});
    EXPECT_EQ(attach.attach().secret() + attach.attach().room_id() + attach.attach().player_id(), "krp");
}

TEST(HostbridgeFrame, LengthLimitsAndEncoding) {
    // Lengths are checked as 0 rejected, 1 through kHostedFrameMaxBytes accepted, and anything
    // above rejected.
    const std::vector<std::pair<uint32_t, bool>> lengths = {
        {0, false}, {1, true}, {kHostedFrameMaxBytes, true}, {kHostedFrameMaxBytes + 1, false}, {0xFFFFFFFFu, false}};
    for (const auto& [value, ok] : lengths) {
        // The header is built little-endian: the lowest byte comes first.
        const uint8_t header[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                   static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        uint32_t length = 7;
        std::string error;
        EXPECT_EQ(decode_hosted_frame_length(header, length, error), ok) << value;
        EXPECT_EQ(error, ok ? "" : "Hosted session returned an invalid frame length");
        // On rejection the output keeps its prior value of 7 instead of being overwritten.
        EXPECT_EQ(length, ok ? value : 7u);
    }

    std::string frame;
    std::string error;
    // An empty message serializes to nothing and is never sent.
    EXPECT_FALSE(encode_hosted_frame(bootstrap_pb::BootstrapRequest(), frame, error));
    EXPECT_EQ(error, "Hosted session protobuf serialization failed");

    bootstrap_pb::BootstrapRequest huge;
    // A ticket of exactly the maximum size plus protobuf field overhead serializes past the limit.
    // It fails with the same text as the empty message.
    huge.mutable_redeem_launch_ticket()->set_ticket(std::string(kHostedFrameMaxBytes, 't'));
    error.clear();
    EXPECT_FALSE(encode_hosted_frame(huge, frame, error));
    EXPECT_EQ(error, "Hosted session protobuf serialization failed");

    bootstrap_pb::BootstrapRequest small;
    small.mutable_redeem_launch_ticket()->set_ticket("t");
    ASSERT_TRUE(encode_hosted_frame(small, frame, error));
    const std::string payload = small.SerializeAsString();
    // A frame is the 4-byte little-endian length followed by the payload. The payload here is
    // under 256 bytes, so only the first header byte is non-zero.
    ASSERT_EQ(frame.size(), 4 + payload.size());
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), payload.size());
    EXPECT_EQ(frame.substr(1, 3), std::string(3, '\0'));
    EXPECT_EQ(frame.substr(4), payload);
}

}  // namespace
}  // namespace zeq::hostbridge
