#include "hostbridge_sim/session_server.h"

#include <mutex>
#include <vector>

#include "hostbridge_sim/data_plane_answer.h"
#include "hostbridge_sim/room_messages.h"
#include "hostbridge_sim/sim_frames.h"
#include "hostbridge_sim/sim_log.h"
#include "hostbridge_sim/sim_secrets.h"

namespace zeq::hostbridge_sim {
namespace {

constexpr int kAttachReadMs = 5000;

// Reads the attach and answers it: attached and the room snapshot when room,
// player and session secret match, else an error. True when attached; the
// player then has an empty outbox.
bool attach_player(PipeStream& client, SimState& state, const std::string& room_id, const std::string& player_id) {
    std::string payload;
    session_pb::SessionClientMessage attach;
    if (read_frame(client, payload, kAttachReadMs) != PipeStream::Status::ok || !attach.ParseFromString(payload) ||
        !attach.has_attach()) {
        log_line("session " + player_key(room_id, player_id) + ": no attach");
        return false;
    }
    std::lock_guard<std::mutex> guard(state.lock);
    const SimRoom* room = nullptr;
    for (const SimRoom& candidate : state.rooms) {
        room = candidate.id == room_id ? &candidate : room;
    }
    bool valid = room != nullptr && attach.attach().room_id() == room_id && attach.attach().player_id() == player_id;
    for (const SimPlayer& player : room != nullptr ? room->players : std::vector<SimPlayer>()) {
        valid = valid && (player.id != player_id ||
                          (player.redeemed && same_secret(attach.attach().secret(), player.session_secret)));
    }
    session_pb::SessionServerMessage answer;
    if (!valid) {
        answer.mutable_error()->set_code("SESSION_ATTACH_REFUSED");
        answer.mutable_error()->set_message("room, player or session secret does not match");
        write_message(client, answer);
        log_line("session " + player_key(room_id, player_id) + ": attach refused");
        return false;
    }
    answer.mutable_attached()->set_room_id(room_id);
    answer.mutable_attached()->set_player_id(player_id);
    write_message(client, answer);
    write_message(client, room_snapshot(*room));
    state.outbox[player_key(room_id, player_id)].clear();
    return true;
}

// Writes what is queued for this player; false once its pipe is gone.
bool flush_outbox(PipeStream& client, SimState& state, const std::string& room_id, const std::string& player_id) {
    std::lock_guard<std::mutex> guard(state.lock);
    auto& queue = state.outbox[player_key(room_id, player_id)];
    while (!queue.empty()) {
        if (!write_message(client, queue.front())) {
            return false;
        }
        queue.pop_front();
    }
    return true;
}

// Answers commands and hands over queued messages until the pipe closes or
// the simulator stops.
void serve_attached(PipeStream& client, SimState& state, const std::string& room_id, const std::string& player_id) {
    std::string payload;
    while (!state.stop) {
        if (!flush_outbox(client, state, room_id, player_id)) {
            break;
        }
        const PipeStream::Status status = read_frame(client, payload, kTickMs);
        if (status == PipeStream::Status::timeout) {
            continue;
        }
        session_pb::SessionClientMessage message;
        if (status != PipeStream::Status::ok) {
            break;
        }
        if (message.ParseFromString(payload) && message.has_command()) {
            write_message(client, answer_command(state, room_id, player_id, message.command()));
        }
    }
}

// The player is no longer attached: unless the simulator stops, the rest of
// the room hears that it left, and a room nobody is attached to any more no
// longer counts on its relay.
void detach_player(SimState& state, const std::string& room_id, const std::string& player_id) {
    std::unique_lock<std::mutex> guard(state.lock);
    state.outbox.erase(player_key(room_id, player_id));
    bool room_attached = false;
    for (const auto& queue : state.outbox) {
        room_attached = room_attached || queue.first.rfind(room_id + "/", 0) == 0;
    }
    if (!state.stop) {
        // The game closed its session or its process ended: the room hears
        // that the player left, as it would from a real bridge.
        queue_for_room(state, room_id, "", player_id,
                       room_event(session_pb::SESSION_ROOM_EVENT_TYPE_PLAYER_LEFT, room_id, player_id));
        log_line("session " + player_key(room_id, player_id) + ": closed; told the room that " + player_id + " left");
    }
    guard.unlock();
    if (!room_attached) {
        std::lock_guard<std::mutex> placement_guard(state.placement_lock);
        state.placement.release(room_id);
    }
}

void serve_session(PipeStream& client, SimState& state, const std::string& room_id, const std::string& player_id) {
    if (!attach_player(client, state, room_id, player_id)) {
        return;
    }
    log_line("session " + player_key(room_id, player_id) + ": attached");
    serve_attached(client, state, room_id, player_id);
    detach_player(state, room_id, player_id);
}

}  // namespace

void serve_player(SimState& state, PipeListener& listener, std::string room_id, std::string player_id) {
    while (!state.stop) {
        if (auto client = listener.accept(kTickMs)) {
            serve_session(*client, state, room_id, player_id);
        }
    }
}

}  // namespace zeq::hostbridge_sim
