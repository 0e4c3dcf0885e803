// zeq-hostbridge-sim: serves a bootstrap pipe and one session pipe per player
// of its rooms, and answers the data-plane request with a descriptor that
// points at zeq-relay. Lines on standard input drive room events and errors;
// a player whose attached session pipe closes is announced to the rest of
// its room as having left.

#include <atomic>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/identifier.h"
#include "drovo_host_bootstrap.pb.h"
#include "drovo_host_session.pb.h"
#include "hostbridge_sim/sim_frames.h"
#include "hostbridge_sim/sim_relays.h"
#include "hostbridge_sim/sim_rooms.h"
#include "hostbridge_sim/sim_secrets.h"
#include "hostbridge_sim/sim_stop.h"

namespace zeq::hostbridge_sim {
namespace {

namespace bootstrap_pb = velto::desktop::hostbridge::bootstrap;
namespace session_pb = velto::desktop::hostbridge::session;

constexpr const char* kUsage =
    "usage: zeq-hostbridge-sim --bootstrap NAME --room ROOM:PLAYER=TICKET[,...] [--room ...] "
    "([--relay-host HOST] --relay-tcp-port N --relay-udp-port N | --relay HOST:TCP_PORT:UDP_PORT[:READY_PORT] ...; "
    "each room goes to the answering relay with the fewest rooms)  (secrets from ZEQ_HOSTBRIDGE_SECRET "
    "and ZEQ_RELAY_SECRET; stdin lines: joined|left|host|started ROOM PLAYER, "
    "detach ROOM PLAYER REASON, session-error ROOM PLAYER CODE MESSAGE, bootstrap-error CODE MESSAGE, quit; "
    "SIGINT/SIGTERM or Ctrl+C stop it too; when an attached session pipe closes, the rest of the room "
    "hears that its player left)";
constexpr int kTickMs = 50;
// How long a relay may take to answer the check made when a room is placed.
constexpr int kRelayCheckMs = 1000;

void log_line(const std::string& text) { std::cerr << "zeq-hostbridge-sim: " << text << std::endl; }

struct Shared {
    std::mutex lock;
    std::vector<SimRoom> rooms;
    RelaySettings relay;  // the secret, and the relay of the single-relay options
    // Its own lock: placing a room checks relays over the network.
    std::mutex placement_lock;
    RelayPlacement placement{[](const RelayTarget& target) { return relay_takes_rooms(target, kRelayCheckMs); }};
    std::string bootstrap_secret;
    std::map<std::string, std::deque<session_pb::SessionServerMessage>> outbox;  // by room/player
    std::deque<bootstrap_pb::BootstrapError> bootstrap_errors;
    std::string bootstrap_name;
    std::atomic<bool> stop{false};
};

std::string key(const std::string& room, const std::string& player) { return room + "/" + player; }

std::string session_name(const Shared& shared, const std::string& room, const std::string& player) {
    return shared.bootstrap_name + "-session-" + room + "-" + player;
}

session_pb::SessionServerMessage snapshot(const SimRoom& room) {
    session_pb::SessionServerMessage message;
    auto* event = message.mutable_room_snapshot();
    event->set_connection_status("connected");
    auto* snapshot_room = event->mutable_room();
    snapshot_room->set_id(room.id);
    snapshot_room->set_host_id(room.host_id);
    snapshot_room->set_max_players(static_cast<uint32_t>(room.players.size()));
    for (const SimPlayer& player : room.players) {
        auto* entry = snapshot_room->add_players();
        entry->set_id(player.id);
        entry->set_name(player.id);
    }
    return message;
}

void serve_bootstrap(PipeListener& listener, Shared& shared) {
    while (!shared.stop) {
        auto client = listener.accept(kTickMs);
        if (!client) {
            continue;
        }
        std::string payload;
        bootstrap_pb::BootstrapRequest request;
        if (read_frame(*client, payload, 5000) != PipeStream::Status::ok || !request.ParseFromString(payload)) {
            log_line("bootstrap: unreadable request");
            continue;
        }
        bootstrap_pb::BootstrapResponse response;
        std::lock_guard<std::mutex> guard(shared.lock);
        SimRoom* found_room = nullptr;
        SimPlayer* found = nullptr;
        for (SimRoom& room : shared.rooms) {
            for (SimPlayer& player : room.players) {
                // Every ticket is compared: a match does not end the loop early.
                if (same_secret(request.redeem_launch_ticket().ticket(), player.ticket)) {
                    found_room = &room;
                    found = &player;
                }
            }
        }
        if (!shared.bootstrap_errors.empty()) {
            *response.mutable_error() = shared.bootstrap_errors.front();
            shared.bootstrap_errors.pop_front();
            log_line("bootstrap: answered with the requested error");
        } else if (!same_secret(request.redeem_launch_ticket().secret(), shared.bootstrap_secret)) {
            response.mutable_error()->set_code("BOOTSTRAP_SECRET_INVALID");
            response.mutable_error()->set_message("bootstrap secret does not match");
            log_line("bootstrap: wrong secret");
        } else if (found == nullptr || found->redeemed) {
            response.mutable_error()->set_code("LAUNCH_TICKET_INVALID");
            response.mutable_error()->set_message("unknown or already redeemed launch ticket");
            log_line("bootstrap: unknown or reused ticket");
        } else {
            found->redeemed = true;
            found->session_secret = zeq::desktop::generate_identifier();
            auto* redeemed = response.mutable_redeem_launch_ticket();
            redeemed->set_room_id(found_room->id);
            redeemed->set_player_id(found->id);
            redeemed->mutable_player()->set_id(found->id);
            redeemed->mutable_player()->set_name(found->id);
            redeemed->set_session_endpoint(session_name(shared, found_room->id, found->id));
            redeemed->set_session_secret(found->session_secret);
            log_line("bootstrap: redeemed a ticket for " + key(found_room->id, found->id));
        }
        write_message(*client, response);
    }
}

// Queues a message for every attached player of `room_id` (or only `only`),
// leaving out `except`. Only an attached player has a queue: one that is not
// attached would have it emptied on attach anyway, so keeping messages for it
// only piles them up.
void queue_for_room(Shared& shared, const std::string& room_id, const std::string& only,
                    const std::string& except, const session_pb::SessionServerMessage& message) {
    for (const SimRoom& room : shared.rooms) {
        if (room.id != room_id) {
            continue;
        }
        for (const SimPlayer& player : room.players) {
            if ((only.empty() || player.id == only) && player.id != except) {
                auto queue = shared.outbox.find(key(room_id, player.id));
                if (queue != shared.outbox.end()) {
                    queue->second.push_back(message);
                }
            }
        }
    }
}

session_pb::SessionServerMessage room_event(session_pb::SessionRoomEventType type, const std::string& room_id,
                                            const std::string& player_id) {
    session_pb::SessionServerMessage message;
    auto* event = message.mutable_room_event();
    event->set_room_id(room_id);
    event->set_event_type(type);
    event->mutable_player()->set_id(player_id);
    event->mutable_player()->set_name(player_id);
    return message;
}

// Writes what is queued for this player; false once its pipe is gone.
bool flush_outbox(PipeStream& client, Shared& shared, const std::string& room_id, const std::string& player_id) {
    std::lock_guard<std::mutex> guard(shared.lock);
    auto& queue = shared.outbox[key(room_id, player_id)];
    while (!queue.empty()) {
        if (!write_message(client, queue.front())) {
            return false;
        }
        queue.pop_front();
    }
    return true;
}

session_pb::SessionServerMessage answer_command(Shared& shared, const std::string& room_id,
                                                const std::string& player_id,
                                                const session_pb::SessionCommandRequest& command) {
    session_pb::SessionServerMessage answer;
    if (command.command() != session_pb::SESSION_COMMAND_TYPE_REQUEST_DATA_PLANE) {
        auto* result = answer.mutable_command_result();
        result->set_request_id(command.request_id());
        result->set_message("command not supported by the simulator");
        return answer;
    }
    auto* data_plane = answer.mutable_data_plane();
    data_plane->set_request_id(command.request_id());
    std::string json;
    std::string error;
    RelaySettings relay = shared.relay;
    bool placed = false;
    {
        std::lock_guard<std::mutex> guard(shared.placement_lock);
        RelayTarget target;
        placed = shared.placement.place(room_id, target);
        if (placed && (target.host != relay.host || target.tcp_port != relay.tcp_port)) {
            log_line("room " + room_id + " is on relay " + target.host + ":" + std::to_string(target.tcp_port));
        }
        relay.host = target.host;
        relay.tcp_port = target.tcp_port;
        relay.udp_port = target.udp_port;
    }
    if (!placed) {
        error = "no relay takes rooms";
        log_line("room " + room_id + ": no relay takes rooms");
    }
    {
        std::lock_guard<std::mutex> guard(shared.lock);
        for (const SimRoom& room : shared.rooms) {
            if (placed && room.id == room_id && make_descriptor_json(room, player_id, relay, json, error)) {
                data_plane->set_success(true);
                data_plane->mutable_descriptor_()->set_mode(session_pb::SESSION_DATA_PLANE_MODE_DIRECT_KCP);
                data_plane->mutable_descriptor_()->set_sdk_descriptor_json(json);
            }
        }
    }
    if (!data_plane->success()) {
        data_plane->set_message("data plane unavailable: " + error);
    }
    log_line("session " + key(room_id, player_id) + ": data plane requested");
    return answer;
}

// One attached game: attach check, attached + snapshot, then commands and
// whatever the control lines queue for this player.
void serve_session(PipeStream& client, Shared& shared, const std::string& room_id, const std::string& player_id) {
    std::string payload;
    session_pb::SessionClientMessage attach;
    if (read_frame(client, payload, 5000) != PipeStream::Status::ok || !attach.ParseFromString(payload) ||
        !attach.has_attach()) {
        log_line("session " + key(room_id, player_id) + ": no attach");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(shared.lock);
        const SimRoom* room = nullptr;
        for (const SimRoom& candidate : shared.rooms) {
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
            log_line("session " + key(room_id, player_id) + ": attach refused");
            return;
        }
        answer.mutable_attached()->set_room_id(room_id);
        answer.mutable_attached()->set_player_id(player_id);
        write_message(client, answer);
        write_message(client, snapshot(*room));
        shared.outbox[key(room_id, player_id)].clear();
    }
    log_line("session " + key(room_id, player_id) + ": attached");
    while (!shared.stop) {
        if (!flush_outbox(client, shared, room_id, player_id)) {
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
            write_message(client, answer_command(shared, room_id, player_id, message.command()));
        }
    }
    std::unique_lock<std::mutex> guard(shared.lock);
    shared.outbox.erase(key(room_id, player_id));  // no longer attached
    bool room_attached = false;
    for (const auto& queue : shared.outbox) {
        room_attached = room_attached || queue.first.rfind(room_id + "/", 0) == 0;
    }
    if (!shared.stop) {
        // The game closed its session or its process ended: the room hears
        // that the player left, as it would from a real bridge.
        queue_for_room(shared, room_id, "", player_id,
                       room_event(session_pb::SESSION_ROOM_EVENT_TYPE_PLAYER_LEFT, room_id, player_id));
        log_line("session " + key(room_id, player_id) + ": closed; told the room that " + player_id + " left");
    }
    guard.unlock();
    if (!room_attached) {
        // Nobody of the room is left: its relay no longer counts it.
        std::lock_guard<std::mutex> placement_guard(shared.placement_lock);
        shared.placement.release(room_id);
    }
}

void serve_player(Shared& shared, PipeListener& listener, std::string room_id, std::string player_id) {
    while (!shared.stop) {
        if (auto client = listener.accept(kTickMs)) {
            serve_session(*client, shared, room_id, player_id);
        }
    }
}

void handle_control(Shared& shared, const std::string& line) {
    std::istringstream words(line);
    std::string command, room_id, player_id;
    words >> command;
    std::string rest;
    std::lock_guard<std::mutex> guard(shared.lock);
    session_pb::SessionServerMessage message;
    if (command == "bootstrap-error") {
        bootstrap_pb::BootstrapError error;
        std::string code;
        words >> code;
        std::getline(words >> std::ws, rest);
        error.set_code(code);
        error.set_message(rest);
        shared.bootstrap_errors.push_back(error);
    } else if (command == "joined" || command == "left" || command == "host" || command == "started") {
        words >> room_id >> player_id;
        const auto type = command == "joined"  ? session_pb::SESSION_ROOM_EVENT_TYPE_PLAYER_JOINED
                          : command == "left"  ? session_pb::SESSION_ROOM_EVENT_TYPE_PLAYER_LEFT
                          : command == "started" ? session_pb::SESSION_ROOM_EVENT_TYPE_GAME_STARTED
                                                 : session_pb::SESSION_ROOM_EVENT_TYPE_HOST_TRANSFERRED;
        message = room_event(type, room_id, player_id);
        if (command == "host") {
            auto* event = message.mutable_room_event();
            for (SimRoom& room : shared.rooms) {
                if (room.id == room_id) {
                    event->set_previous_host_id(room.host_id);
                    room.host_id = player_id;
                }
            }
            event->set_current_host_id(player_id);
        }
        queue_for_room(shared, room_id, "", "", message);
    } else if (command == "detach" || command == "session-error") {
        words >> room_id >> player_id;
        if (command == "detach") {
            std::getline(words >> std::ws, rest);
            message.mutable_detached()->set_reason(rest);
        } else {
            std::string code;
            words >> code;
            std::getline(words >> std::ws, rest);
            message.mutable_error()->set_code(code);
            message.mutable_error()->set_message(rest);
        }
        queue_for_room(shared, room_id, player_id, "", message);
    } else if (command == "quit") {
        shared.stop = true;
    } else if (!command.empty()) {
        log_line("unknown control command " + command);
        return;
    }
    log_line("control: " + command);
}

bool parse_port(const char* text, uint16_t& port) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    port = static_cast<uint16_t>(value);
    return end != text && *end == '\0' && value > 0 && value <= 65535;
}

int run(int argc, char** argv) {
    // Shared with the control-line reader, which may still wait on standard
    // input when everything else has stopped.
    const auto owner = std::make_shared<Shared>();
    Shared& shared = *owner;
    std::vector<RelayTarget> relays;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::cout << kUsage << std::endl;
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << kUsage << std::endl;
            return 2;
        }
        const char* value = argv[++i];
        std::string error;
        SimRoom room;
        RelayTarget relay_target;
        if (option == "--bootstrap") {
            shared.bootstrap_name = value;
        } else if (option == "--room" && parse_room_option(value, room, error)) {
            shared.rooms.push_back(room);
        } else if (option == "--relay-host" && std::string(value).find_first_of("\"\\") == std::string::npos) {
            shared.relay.host = value;
        } else if ((option == "--relay-tcp-port" && parse_port(value, shared.relay.tcp_port)) ||
                   (option == "--relay-udp-port" && parse_port(value, shared.relay.udp_port))) {
        } else if (option == "--relay" && parse_relay_target(value, relay_target, error)) {
            relays.push_back(relay_target);
        } else {
            std::cerr << (error.empty() ? "bad option " + option : error) << "\n" << kUsage << std::endl;
            return 2;
        }
    }
    const char* bootstrap_secret = std::getenv("ZEQ_HOSTBRIDGE_SECRET");
    const char* relay_secret = std::getenv("ZEQ_RELAY_SECRET");
    const bool single_relay = shared.relay.tcp_port != 0 || shared.relay.udp_port != 0;
    if (single_relay) {
        RelayTarget target;
        target.host = shared.relay.host;
        target.tcp_port = shared.relay.tcp_port;
        target.udp_port = shared.relay.udp_port;
        relays.insert(relays.begin(), target);
    }
    for (const RelayTarget& target : relays) {
        shared.placement.add(target);
    }
    if (shared.bootstrap_name.empty() || shared.rooms.empty() || relays.empty() ||
        (single_relay && (shared.relay.tcp_port == 0 || shared.relay.udp_port == 0)) ||
        bootstrap_secret == nullptr || *bootstrap_secret == '\0' ||
        relay_secret == nullptr || *relay_secret == '\0') {
        std::cerr << kUsage << std::endl;
        return 2;
    }
    shared.bootstrap_secret = bootstrap_secret;
    shared.relay.secret = relay_secret;

    std::string error;
    if (!install_stop_handlers(error)) {
        log_line(error + "; only `quit` stops the simulator");  // still usable
        error.clear();
    }
    PipeListener bootstrap;
    if (!bootstrap.listen(shared.bootstrap_name, error)) {
        log_line(error);
        return 1;
    }
    // Every session pipe exists before the "serving" line, so that whoever
    // waits for that line can redeem a ticket and attach at once.
    std::vector<std::unique_ptr<PipeListener>> sessions;
    for (const SimRoom& room : shared.rooms) {
        for (const SimPlayer& player : room.players) {
            sessions.push_back(std::make_unique<PipeListener>());
            if (!sessions.back()->listen(session_name(shared, room.id, player.id), error)) {
                log_line(error);
                return 1;
            }
        }
    }
    std::vector<std::thread> threads;
    size_t next_session = 0;
    for (const SimRoom& room : shared.rooms) {
        for (const SimPlayer& player : room.players) {
            threads.emplace_back(serve_player, std::ref(shared), std::ref(*sessions[next_session++]),
                                 room.id, player.id);
        }
    }
    threads.emplace_back(serve_bootstrap, std::ref(bootstrap), std::ref(shared));
    log_line("serving " + shared.bootstrap_name + " with " + std::to_string(shared.rooms.size()) + " room(s)");
    // The control lines, on a thread of their own so that a stop signal is
    // seen even while no line comes. Without input (closed or at its end) the
    // simulator serves on until `quit` or a stop signal. The reader is left
    // behind on exit: a read of standard input cannot be called off portably.
    std::thread([owner] {
        std::string line;
        while (!owner->stop && std::getline(std::cin, line)) {
            handle_control(*owner, line);
        }
    }).detach();
    while (!shared.stop) {
        if (stop_requested()) {
            log_line("stop requested");
            shared.stop = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    log_line("stopped");
    return 0;
}

}  // namespace
}  // namespace zeq::hostbridge_sim

int main(int argc, char** argv) { return zeq::hostbridge_sim::run(argc, argv); }
