/*
 * Helpers for multiplayer fault tests. GamePlayer answers queries over what its EventRecorder
 * captured, and poll_all_until polls every player once per frame by way of poll_until.
 * relay_descriptor mints a signed relay token for one player. connect_room uses it for each
 * player, then polls until the whole room accepts data packets.
 */
#include "fault_multiplayer_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "relay_token/relay_token.h"

namespace zeq::fault_testing {

bool GamePlayer::has(EventKind kind) const {
    return std::any_of(recorder.events.begin(), recorder.events.end(),
                       [kind](const Event& e) { return e.kind == kind; });
}

// Copies every packet payload in arrival order; packet_count counts them without copying.
std::vector<std::vector<uint8_t>> GamePlayer::packets() const {
    std::vector<std::vector<uint8_t>> out;
    for (const Event& e : recorder.events) {
        if (e.kind == EventKind::packet) {
            out.push_back(e.packet);
        }
    }
    return out;
}

size_t GamePlayer::packet_count() const {
    return static_cast<size_t>(std::count_if(recorder.events.begin(), recorder.events.end(),
                                             [](const Event& e) { return e.kind == EventKind::packet; }));
}

std::vector<std::string> GamePlayer::endings() const {
    std::vector<std::string> out;
    for (const Event& e : recorder.events) {
        // Both kinds of ending are gathered in the order they were recorded.
        if (e.kind == EventKind::server_disconnected || e.kind == EventKind::connection_failed) {
            out.push_back(e.message);
        }
    }
    return out;
}

std::string GamePlayer::describe_events() const {
    std::ostringstream out;
    for (const Event& e : recorder.events) {
        out << network::testing::describe(e) << "; ";
    }
    return out.str();
}

bool poll_all_until(const std::vector<GamePlayer*>& players, const std::function<bool()>& done,
                    std::chrono::milliseconds timeout) {
    return poll_until(
        [&] {
            // Every player is polled in list order within one frame, and each call is timed by
            // that player's meter.
            for (GamePlayer* player : players) {
                player->poll();
            }
        },
        done, timeout);
}

std::string relay_descriptor(const relay::testing::RelayProcess& relay, const std::string& secret,
                             const std::string& room_id, const std::string& player_id,
                             const std::vector<relay::RelayRosterEntry>& roster) {
    relay::RelayTokenClaims claims;
    claims.room_id = room_id;
    claims.player_id = player_id;
    claims.roster = roster;
    // Wall-clock Unix time is used because the token carries an absolute expiry: now plus 600000
    // ms, ten minutes.
    const uint64_t now_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    claims.expires_at_unix_ms = now_ms + 600000;
    std::string token;
    std::string error;
    // EXPECT_TRUE records a failed mint with its error text but carries on, so a descriptor is
    // still returned.
    EXPECT_TRUE(relay::mint_relay_token(claims, secret, token, error)) << error;
    std::ostringstream json;
    // Both transports point at loopback on the relay's own ports, with the size limits fixed here.
    json << R"({"version":1,"token":")" << token << R"(","expiresAtUnixMs":)" << claims.expires_at_unix_ms
         << R"(,"transports":{"tcp":{"host":"127.0.0.1","port":)" << relay.tcp_port()
         << R"(,"frameMaxBytes":65536},"rawUdp":{"host":"127.0.0.1","port":)" << relay.udp_port()
         << R"(,"payloadMaxBytes":1200}}})";
    return json.str();
}

void connect_room(const relay::testing::RelayProcess& relay, const std::string& secret, const std::string& room_id,
                  const std::vector<relay::RelayRosterEntry>& roster, const std::vector<GamePlayer*>& players) {
    // An ASSERT_ in a void function returns from it at once, so a size mismatch or a failed
    // connect stops the setup.
    ASSERT_EQ(roster.size(), players.size());
    for (size_t i = 0; i < players.size(); ++i) {
        const std::string json = relay_descriptor(relay, secret, room_id, roster[i].player_id, roster);
        ASSERT_EQ(players[i]->session.connect_from_test_context(json, roster[i].player_id),
                  network::MultiplayerResult::ok);
    }
    const bool ready = poll_all_until(players, [&] {
        for (size_t i = 0; i < players.size(); ++i) {
            // Slot 1 is taken as the host, which needs only connected; every other player also
            // needs a nonzero session nonce.
            const bool host = roster[i].slot == 1;
            if (!players[i]->has(EventKind::connected) || (!host && players[i]->session.session_nonce() == 0)) {
                return false;
            }
        }
        return true;
    });
    // The event logs are built every time, but they are shown, with the relay's log, only when the
    // room did not get ready.
    std::string reports;
    for (GamePlayer* player : players) {
        reports += player->describe_events() + "\n";
    }
    ASSERT_TRUE(ready) << reports << relay.log();
}

}  // namespace zeq::fault_testing
