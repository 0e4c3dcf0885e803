/*
 * Answers launch-ticket redemptions on the bootstrap pipe. serve_bootstrap accepts one client at a
 * time and reads one framed request. Under state.lock, answer_bootstrap builds the answer, which
 * may mark a player redeemed and give it a freshly generated session secret. A queued bootstrap
 * error takes precedence over every check, then the bootstrap secret is checked, then the ticket.
 */
#include "hostbridge_sim/bootstrap_server.h"

#include <mutex>
#include <string>

#include "desktop/identifier.h"
#include "hostbridge_sim/sim_frames.h"
#include "hostbridge_sim/sim_log.h"
#include "hostbridge_sim/sim_secrets.h"

namespace zeq::hostbridge_sim {
namespace {

// How long a connected client has to send its request before it gets no answer.
constexpr int kRequestReadMs = 5000;

// Both pointers stay null when no player holds the ticket; otherwise they point into state.rooms.
struct TicketHolder {
    SimRoom* room = nullptr;
    SimPlayer* player = nullptr;
};

// The player whose ticket this is. Every ticket is compared: a match does not
// end the search early.
TicketHolder find_ticket_holder(SimState& state, const std::string& ticket) {
    TicketHolder holder;
    for (SimRoom& room : state.rooms) {
        for (SimPlayer& player : room.players) {
            if (same_secret(ticket, player.ticket)) {
                holder.room = &room;
                holder.player = &player;
            }
        }
    }
    return holder;
}

void refuse(bootstrap_pb::BootstrapResponse& response, const char* code, const char* message) {
    response.mutable_error()->set_code(code);
    response.mutable_error()->set_message(message);
}

// The answer to one request; the caller holds `state.lock`.
bootstrap_pb::BootstrapResponse answer_bootstrap(SimState& state, const bootstrap_pb::BootstrapRequest& request) {
    bootstrap_pb::BootstrapResponse response;
    // The lookup runs for every request, even one answered by a queued error or refused for a
    // wrong secret.
    const TicketHolder holder = find_ticket_holder(state, request.redeem_launch_ticket().ticket());
    // Queued errors are used once each, in queue order; they answer even a request with a valid
    // ticket, which then stays unredeemed.
    if (!state.bootstrap_errors.empty()) {
        *response.mutable_error() = state.bootstrap_errors.front();
        state.bootstrap_errors.pop_front();
        log_line("bootstrap: answered with the requested error");
    } else if (!same_secret(request.redeem_launch_ticket().secret(), state.bootstrap_secret)) {
        refuse(response, "BOOTSTRAP_SECRET_INVALID", "bootstrap secret does not match");
        log_line("bootstrap: wrong secret");
    } else if (holder.player == nullptr || holder.player->redeemed) {
        refuse(response, "LAUNCH_TICKET_INVALID", "unknown or already redeemed launch ticket");
        log_line("bootstrap: unknown or reused ticket");
    } else {
        SimPlayer& player = *holder.player;
        player.redeemed = true;
        player.session_secret = zeq::desktop::generate_identifier();
        auto* redeemed = response.mutable_redeem_launch_ticket();
        redeemed->set_room_id(holder.room->id);
        redeemed->set_player_id(player.id);
        redeemed->mutable_player()->set_id(player.id);
        // The player's name is sent as its id.
        redeemed->mutable_player()->set_name(player.id);
        redeemed->set_session_endpoint(session_pipe_name(state, holder.room->id, player.id));
        redeemed->set_session_secret(player.session_secret);
        log_line("bootstrap: redeemed a ticket for " + player_key(holder.room->id, player.id));
    }
    return response;
}

}  // namespace

void serve_bootstrap(PipeListener& listener, SimState& state) {
    while (!state.stop) {
        // accept gives up after kTickMs without a client, so state.stop is checked at least that
        // often.
        auto client = listener.accept(kTickMs);
        if (!client) {
            continue;
        }
        std::string payload;
        bootstrap_pb::BootstrapRequest request;
        // A request that fails to arrive within kRequestReadMs, or fails to parse, gets no answer
        // at all.
        if (read_frame(*client, payload, kRequestReadMs) != PipeStream::Status::ok ||
            !request.ParseFromString(payload)) {
            log_line("bootstrap: unreadable request");
            continue;
        }
        // The lock also covers the write, so a slow client holds up control lines for that long.
        std::lock_guard<std::mutex> guard(state.lock);
        write_message(*client, answer_bootstrap(state, request));
    }
}

}  // namespace zeq::hostbridge_sim
