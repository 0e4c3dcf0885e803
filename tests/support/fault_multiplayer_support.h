#pragma once

// A game's side of a multiplayer fault test: one MultiplayerSession per
// player, polled like an engine polls it (once per frame, every call timed),
// plus what it takes to point a player at a running zeq-relay.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fault_poll_meter.h"
#include "multiplayer_test_support.h"
#include "multiplayer/multiplayer_session.h"
#include "relay_process_support.h"
#include "relay_token/token_claims.h"

namespace zeq::fault_testing {

using network::testing::Event;
using EventKind = network::testing::Event::Kind;

// One player of a game: its session, what the session reported, and the
// meter its polls count into (several players of one case may share one).
struct GamePlayer {
    explicit GamePlayer(PollMeter& poll_meter) : meter(poll_meter), session(recorder) {}

    void poll() {
        meter.measure([this] { session.poll(); });
    }
    bool has(EventKind kind) const;
    // The packets received, in order.
    std::vector<std::vector<uint8_t>> packets() const;
    // How many packets arrived, without copying them (for wait conditions
    // checked every frame).
    size_t packet_count() const;
    // The messages of every server_disconnected / connection_failed report.
    std::vector<std::string> endings() const;
    std::string describe_events() const;

    PollMeter& meter;
    network::testing::EventRecorder recorder;
    network::MultiplayerSession session;
};

// Polls every player once per frame until `done` holds.
bool poll_all_until(const std::vector<GamePlayer*>& players, const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = kGenerousWait);

// The data-plane descriptor for `player_id` of a room on `relay`, with a
// token signed by `secret` (as the hosted bridge would hand it out).
std::string relay_descriptor(const relay::testing::RelayProcess& relay, const std::string& secret,
                             const std::string& room_id, const std::string& player_id,
                             const std::vector<relay::RelayRosterEntry>& roster);

// Starts a test-context connect for every player (`roster[i]` is players[i])
// and polls until each reports `connected` and every non-host has learned the
// host's session nonce, so that data packets are accepted.
void connect_room(const relay::testing::RelayProcess& relay, const std::string& secret, const std::string& room_id,
                  const std::vector<relay::RelayRosterEntry>& roster, const std::vector<GamePlayer*>& players);

}  // namespace zeq::fault_testing
