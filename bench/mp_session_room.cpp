/*
 * Builds a three-player room for the benchmarks and drives every session by polling from the
 * calling thread. connect creates one session per slot, each reporting to that slot's
 * CountingEvents, starts players 2 and 3 with tokens from room_token, and waits until each has
 * reported one connect. It then starts the host and waits until both guests hold a nonzero session
 * nonce. poll_all and failed form each wait's loop: a poll can leave a failure message in the
 * events, and failed copies the first one into the error.
 */
#include "mp_session_room.h"

#include <chrono>

namespace zeq::bench {
namespace {

constexpr int kConnectDeadlineMs = 10000;

}  // namespace

bool SessionRoom::connect(const Relay& relay, std::string& error) {
    for (int index = 0; index < kPlayers; ++index) {
        sessions[index] = std::make_unique<network::MultiplayerSession>(events[index]);
    }
    // Fails either on a token error, which room_token writes into error, or on a refused connect,
    // which is reported with the session's last_error.
    const auto start = [&](int number) {
        std::string token;
        if (!room_token("bench-room", number, kPlayers, token, error)) {
            return false;
        }
        if (player(number).connect_from_test_context(relay_descriptor(relay, token), player_name(number)) !=
            network::MultiplayerResult::ok) {
            error = "connect refused: " + player(number).last_error();
            return false;
        }
        return true;
    };
    // Busy-polls with no sleep until done() holds; a recorded failure or the 10-second deadline
    // ends it with false.
    const auto wait = [&](auto done) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectDeadlineMs);
        while (!done()) {
            poll_all();
            if (failed(error)) {
                return false;
            }
            if (Clock::now() >= deadline) {
                error = "the room did not come up in time";
                return false;
            }
        }
        return true;
    };
    // Short-circuit order: a failed guest start skips everything after it, and the host starts
    // only once both guests are connected.
    if (!start(2) || !start(3) || !wait([&] { return events_of(2).connects == 1 && events_of(3).connects == 1; }) ||
        !start(1)) {
        return false;
    }
    return wait(
        [&] { return events_of(1).connects == 1 && player(2).session_nonce() != 0 && player(3).session_nonce() != 0; });
}

void SessionRoom::poll_all() {
    for (auto& session : sessions) {
        if (session) {
            session->poll();
        }
    }
}

// Reports the failure of the lowest slot only; error is left untouched when no slot has one.
bool SessionRoom::failed(std::string& error) const {
    for (const CountingEvents& recorded : events) {
        if (!recorded.failure.empty()) {
            error = recorded.failure;
            return true;
        }
    }
    return false;
}

}  // namespace zeq::bench
