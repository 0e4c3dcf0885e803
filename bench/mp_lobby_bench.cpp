// Figure 8: how long a room takes to become a lobby. Seven players are in
// the room and registered with each other; the eighth connects, and every
// player sends a reliable "register" to each peer the moment the session
// reports it ready (what a game does from network_peer_connected). Timed
// from the eighth player's `connected` to the moment every player holds a
// register from every other one.

#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mp_bench_support.h"
#include "mp_figures.h"
#include "multiplayer/multiplayer_session.h"

namespace zeq::bench {
namespace {

constexpr int kPlayers = 8;
constexpr int kRuns = 5;
constexpr int kDeadlineMs = 10000;

class LobbyPlayer final : public network::MultiplayerEvents {
public:
    explicit LobbyPlayer(int number) : number_(number), session(*this) {}

    void connected(int32_t, const std::vector<int32_t>&) override {
        connected_at = Clock::now();
        is_connected = true;
    }
    void peer_ready(int32_t peer_id) override {
        const std::vector<uint8_t> hello{'r', static_cast<uint8_t>(number_)};
        if (session.send_packet(peer_id, hello, 2) != network::SendPacketResult::ok) {
            failure = "register to " + std::to_string(peer_id) + " was refused";
        }
    }
    void packet_received(std::vector<uint8_t> packet, int32_t sender, int32_t) override {
        if (packet.size() == 2 && packet[0] == 'r') {
            registered.insert(sender);
        }
    }
    void peer_disconnected(int32_t) override {}
    void connection_failed(const std::string& message) override { failure = message; }
    void server_disconnected(const std::string& message) override { failure = message; }

    int number_;
    network::MultiplayerSession session;
    std::set<int32_t> registered;
    bool is_connected = false;
    Clock::time_point connected_at;
    std::string failure;
};

// One room: players 1..7 first, then player 8; the time in ms. Each player
// polls once per `frame` (zero: as fast as it can).
bool one_lobby(const Relay& relay, int run, std::chrono::microseconds frame, double& ms, std::string& error) {
    std::array<std::unique_ptr<LobbyPlayer>, kPlayers> players;
    const std::string room = "lobby-" + std::to_string(run) + "-" + std::to_string(frame.count());
    const auto start = [&](int number) {
        players[number - 1] = std::make_unique<LobbyPlayer>(number);
        std::string token;
        if (!room_token(room, number, kPlayers, token, error)) {
            return false;
        }
        if (players[number - 1]->session.connect_from_test_context(
                relay_descriptor(relay, token), player_name(number)) != network::MultiplayerResult::ok) {
            error = "connect refused: " + players[number - 1]->session.last_error();
            return false;
        }
        return true;
    };
    const auto everyone_registered = [&](int count) {
        for (int i = 0; i < count; ++i) {
            if (!players[i] || players[i]->registered.size() != static_cast<size_t>(count - 1)) {
                return false;
            }
        }
        return true;
    };
    const auto run_until = [&](auto done) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (!done()) {
            const auto frame_start = Clock::now();
            for (auto& player : players) {
                if (player) {
                    player->session.poll();
                    if (!player->failure.empty()) {
                        error = player->failure;
                        return false;
                    }
                }
            }
            if (Clock::now() >= deadline) {
                error = "the lobby did not form in time";
                return false;
            }
            if (frame.count() > 0) {
                std::this_thread::sleep_until(frame_start + frame);
            }
        }
        return true;
    };
    for (int number = 1; number < kPlayers; ++number) {
        if (!start(number)) {
            return false;
        }
    }
    if (!run_until([&] { return everyone_registered(kPlayers - 1); }) || !start(kPlayers) ||
        !run_until([&] { return players[kPlayers - 1]->is_connected; })) {
        return false;
    }
    const Clock::time_point connected_at = players[kPlayers - 1]->connected_at;
    if (!run_until([&] { return everyone_registered(kPlayers); })) {
        return false;
    }
    ms = std::chrono::duration<double, std::milli>(Clock::now() - connected_at).count();
    return true;
}

}  // namespace

bool lobby_registration(std::chrono::microseconds frame, double& median_ms, std::string& error) {
    Relay relay;
    if (!relay.start(error)) {
        return false;
    }
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
        double ms = 0;
        if (!one_lobby(relay, run, frame, ms, error)) {
            return false;
        }
        times.push_back(ms);
    }
    median_ms = median(times);
    return true;
}

}  // namespace zeq::bench
