// zeq-hostbridge-sim: serves a bootstrap pipe and one session pipe per player
// of its rooms, and answers the data-plane request with a descriptor that
// points at zeq-relay. Lines on standard input drive room events and errors;
// a player whose attached session pipe closes is announced to the rest of
// its room as having left.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostbridge_sim/bootstrap_server.h"
#include "hostbridge_sim/control_lines.h"
#include "hostbridge_sim/session_server.h"
#include "hostbridge_sim/sim_log.h"
#include "hostbridge_sim/sim_options.h"
#include "hostbridge_sim/sim_state.h"
#include "hostbridge_sim/sim_stop.h"

namespace zeq::hostbridge_sim {
namespace {

// Serves `name`; a stale socket of ours that was in the way is worth a line.
bool listen_on(PipeListener& listener, const std::string& name, std::string& error) {
    if (!listener.listen(name, error)) {
        return false;
    }
    if (listener.removed_stale()) {
        log_line("removed a stale socket at " + listener.name());
    }
    return true;
}

// Every session pipe, in the order of the rooms and their players. They all
// exist before the "serving" line, so that whoever waits for that line can
// redeem a ticket and attach at once.
bool listen_on_session_pipes(const SimState& state, std::vector<std::unique_ptr<PipeListener>>& sessions,
                             std::string& error) {
    for (const SimRoom& room : state.rooms) {
        for (const SimPlayer& player : room.players) {
            sessions.push_back(std::make_unique<PipeListener>());
            if (!listen_on(*sessions.back(), session_pipe_name(state, room.id, player.id), error)) {
                return false;
            }
        }
    }
    return true;
}

// The control lines, on a thread of their own so that a stop signal is seen
// even while no line comes. Without input (closed or at its end) the
// simulator serves on until `quit` or a stop signal. The reader is left
// behind on exit: a read of standard input cannot be called off portably,
// so it shares the state with `main`.
void start_control_reader(const std::shared_ptr<SimState>& owner) {
    std::thread([owner] {
        std::string line;
        while (!owner->stop && std::getline(std::cin, line)) {
            handle_control_line(*owner, line);
        }
    }).detach();
}

void wait_for_stop(SimState& state) {
    while (!state.stop) {
        if (stop_requested()) {
            log_line("stop requested");
            state.stop = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
    }
}

int run(int argc, char** argv) {
    SimOptions options;
    std::string error;
    const OptionsOutcome outcome =
        parse_sim_options(std::vector<std::string>(argv + 1, argv + argc), std::getenv("ZEQ_HOSTBRIDGE_SECRET"),
                          std::getenv("ZEQ_RELAY_SECRET"), options, error);
    if (outcome == OptionsOutcome::help) {
        std::cout << sim_usage() << std::endl;
        return 0;
    }
    if (outcome == OptionsOutcome::usage_error) {
        if (!error.empty()) {
            std::cerr << error << "\n";
        }
        std::cerr << sim_usage() << std::endl;
        return 2;
    }

    const auto owner = std::make_shared<SimState>();
    SimState& state = *owner;
    state.bootstrap_name = options.bootstrap_name;
    state.rooms = options.rooms;
    state.relay = options.relay;
    state.bootstrap_secret = options.bootstrap_secret;
    for (const RelayTarget& target : options.relays) {
        state.placement.add(target);
    }

    if (!install_stop_handlers(error)) {
        log_line(error + "; only `quit` stops the simulator");  // still usable
        error.clear();
    }
    PipeListener bootstrap;
    if (!listen_on(bootstrap, state.bootstrap_name, error)) {
        log_line(error);
        return 1;
    }
    std::vector<std::unique_ptr<PipeListener>> sessions;
    if (!listen_on_session_pipes(state, sessions, error)) {
        log_line(error);
        return 1;
    }
    std::vector<std::thread> threads;
    size_t next_session = 0;
    for (const SimRoom& room : state.rooms) {
        for (const SimPlayer& player : room.players) {
            threads.emplace_back(serve_player, std::ref(state), std::ref(*sessions[next_session++]), room.id,
                                 player.id);
        }
    }
    threads.emplace_back(serve_bootstrap, std::ref(bootstrap), std::ref(state));
    log_line("serving " + state.bootstrap_name + " with " + std::to_string(state.rooms.size()) + " room(s)");
    start_control_reader(owner);
    wait_for_stop(state);
    for (std::thread& thread : threads) {
        thread.join();
    }
    log_line("stopped");
    return 0;
}

}  // namespace
}  // namespace zeq::hostbridge_sim

int main(int argc, char** argv) { return zeq::hostbridge_sim::run(argc, argv); }
