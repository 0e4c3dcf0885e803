/*
 * Turns one text line from standard input into a change of SimState. The first word picks the
 * command, the following words are read with >>, and the remainder of the line becomes a free-text
 * message. Every command runs under state.lock. Room and player messages are queued through
 * queue_for_room, and quit only sets state.stop.
 */
#include "hostbridge_sim/control_lines.h"

#include <mutex>
#include <sstream>

#include "hostbridge_sim/room_messages.h"
#include "hostbridge_sim/sim_log.h"

namespace zeq::hostbridge_sim {
namespace {

// The rest of the line after the words read so far, blanks before it skipped.
std::string rest_of(std::istringstream& words) {
    std::string rest;
    // std::ws skips leading blanks; getline then keeps all remaining text, inner spaces included,
    // or yields empty when nothing is left.
    std::getline(words >> std::ws, rest);
    return rest;
}

void queue_bootstrap_error(SimState& state, std::istringstream& words) {
    bootstrap_pb::BootstrapError error;
    std::string code;
    // Missing words leave code empty; the error is queued anyway, since nothing is validated.
    words >> code;
    error.set_code(code);
    error.set_message(rest_of(words));
    state.bootstrap_errors.push_back(error);
}

bool is_room_event(const std::string& command) {
    return command == "joined" || command == "left" || command == "host" || command == "started";
}

void queue_room_event(SimState& state, const std::string& command, std::istringstream& words) {
    std::string room_id, player_id;
    words >> room_id >> player_id;
    // Only "host" reaches the last arm, because is_room_event already filtered out every other
    // command.
    const auto type = command == "joined"    ? session_pb::SESSION_ROOM_EVENT_TYPE_PLAYER_JOINED
                      : command == "left"    ? session_pb::SESSION_ROOM_EVENT_TYPE_PLAYER_LEFT
                      : command == "started" ? session_pb::SESSION_ROOM_EVENT_TYPE_GAME_STARTED
                                             : session_pb::SESSION_ROOM_EVENT_TYPE_HOST_TRANSFERRED;
    session_pb::SessionServerMessage message = room_event(type, room_id, player_id);
    if (command == "host") {
        auto* event = message.mutable_room_event();
        // Every room with that id gets its host changed. For an unknown room nothing changes, yet
        // the event is still queued with an empty previous host.
        for (SimRoom& room : state.rooms) {
            if (room.id == room_id) {
                event->set_previous_host_id(room.host_id);
                room.host_id = player_id;
            }
        }
        event->set_current_host_id(player_id);
    }
    queue_for_room(state, room_id, "", "", message);
}

// detach ROOM PLAYER REASON, session-error ROOM PLAYER CODE MESSAGE.
void queue_player_message(SimState& state, const std::string& command, std::istringstream& words) {
    std::string room_id, player_id;
    words >> room_id >> player_id;
    session_pb::SessionServerMessage message;
    if (command == "detach") {
        message.mutable_detached()->set_reason(rest_of(words));
    } else {
        std::string code;
        words >> code;
        message.mutable_error()->set_code(code);
        message.mutable_error()->set_message(rest_of(words));
    }
    queue_for_room(state, room_id, player_id, "", message);
}

}  // namespace

void handle_control_line(SimState& state, const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    // A blank line also takes the lock, changes nothing and is logged as "control: " with an empty
    // command.
    std::lock_guard<std::mutex> guard(state.lock);
    if (command == "bootstrap-error") {
        queue_bootstrap_error(state, words);
    } else if (is_room_event(command)) {
        queue_room_event(state, command, words);
    } else if (command == "detach" || command == "session-error") {
        queue_player_message(state, command, words);
    } else if (command == "quit") {
        state.stop = true;
    } else if (!command.empty()) {
        // An unknown command changes nothing and is logged only by this line.
        log_line("unknown control command " + command);
        return;
    }
    log_line("control: " + command);
}

}  // namespace zeq::hostbridge_sim
