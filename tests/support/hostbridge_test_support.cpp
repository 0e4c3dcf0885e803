/*
 * Builds canned bridge messages and moves them over a PipeStream in the hosted frame format, with
 * helpers for waiting on a client and for sending bytes unframed.
 */
#include "hostbridge_test_support.h"

#include "hostbridge/hosted_frame.h"
#include "hostbridge_sim/sim_frames.h"

namespace zeq::hostbridge::testing {

std::unique_ptr<PipeStream> accept_client(PipeListener& listener) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Short accept ticks run within one overall deadline, and nullptr comes back only after
        // about kGenerousMs with no client.
        if (auto stream = listener.accept(100)) {
            return stream;
        }
    }
    return nullptr;
}

bootstrap_pb::BootstrapResponse redeemed_answer(const std::string& session_endpoint) {
    bootstrap_pb::BootstrapResponse response;
    auto* redeemed = response.mutable_redeem_launch_ticket();
    // The ids are fixed, and room-7 matches attached_message, so a test can pair the two.
    redeemed->set_room_id("room-7");
    redeemed->set_player_id("p2");
    redeemed->set_session_endpoint(session_endpoint);
    redeemed->set_session_secret("session-secret");
    return response;
}

std::string valid_descriptor_json() {
    return R"({"version":1,"token":"tok","expiresAtUnixMs":1700000000000,)"
           R"("transports":{"tcp":{"host":"127.0.0.1","port":4000,"frameMaxBytes":65536},)"
           R"("rawUdp":{"host":"127.0.0.1","port":4001,"payloadMaxBytes":1200}}})";
}

session_pb::SessionServerMessage attached_message() {
    session_pb::SessionServerMessage message;
    message.mutable_attached()->set_room_id("room-7");
    return message;
}

session_pb::SessionServerMessage snapshot_message(const std::string& host_id,
                                                  const std::vector<std::string>& player_ids) {
    session_pb::SessionServerMessage message;
    auto* room = message.mutable_room_snapshot()->mutable_room();
    room->set_host_id(host_id);
    for (const std::string& id : player_ids) {
        auto* player = room->add_players();
        player->set_id(id);
        // Each player gets a derived name; for example, id p2 becomes name-p2.
        player->set_name("name-" + id);
    }
    return message;
}

session_pb::SessionServerMessage data_plane_message(const std::string& request_id, const std::string& json) {
    session_pb::SessionServerMessage message;
    auto* answer = message.mutable_data_plane();
    answer->set_request_id(request_id);
    // This is always a successful answer, and the descriptor JSON is set exactly as given, so a
    // test can choose what the client has to parse.
    answer->set_success(true);
    answer->mutable_descriptor_()->set_sdk_descriptor_json(json);
    return message;
}

bool read_client_message(PipeStream& stream, google::protobuf::MessageLite& message) {
    std::string payload;
    // Returns false on a timeout, a closed stream or a read error, as well as on a payload that
    // does not parse.
    return zeq::hostbridge_sim::read_frame(stream, payload, kGenerousMs) == PipeStream::Status::ok &&
           message.ParseFromString(payload);
}

bool send(PipeStream& stream, const google::protobuf::MessageLite& message) {
    return zeq::hostbridge_sim::write_message(stream, message);
}

bool send_raw(PipeStream& stream, const std::string& bytes) {
    // The bytes go out exactly as given, with no frame header added.
    return stream.write_all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string frame_bytes(const google::protobuf::MessageLite& message) {
    std::string frame;
    std::string error;
    // The encoding error text is not returned; callers get only the frame.
    encode_hosted_frame(message, frame, error);
    return frame;
}

}  // namespace zeq::hostbridge::testing
