#pragma once

// One soak player: a MultiplayerSession over the real HostedSessionClient
// and transports, driven by its own game-loop thread. Each frame it polls,
// tells the ledger what it sees, and at random sends packets of every
// transfer mode, size and kind of target, leaves the room and comes back.
// The same session object serves every connection of the player, as a game
// keeps its transport object (sequence numbers keep growing across rejoins).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "delivery_ledger.h"
#include "multiplayer/multiplayer_events.h"
#include "multiplayer/multiplayer_session.h"
#include "soak_room.h"

namespace zeq::soak {

using SteadyClock = std::chrono::steady_clock;

inline Nanos now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

enum class SoakPhase : int {
    play = 0,    // traffic, leaves, rejoins and regroups
    drain = 1,   // no new traffic and no leaves; what is in flight arrives
    finish = 2,  // close and end the thread
    // Play paused: nothing new is sent and nobody leaves on its own, what is
    // in flight lands, players that are away rejoin (a regroup under way
    // completes); then play goes on. The memory is sampled at these quiet
    // points, where no process carries packets on their way.
    lull = 3,
};

struct PlayerPlan {
    int index = 0;       // 0.. across all rooms; the ledger's player number
    int room_first = 0;  // index of the room's host (slot 1)
    int room_size = 0;
    std::string ticket;
    std::string bootstrap_endpoint;
    std::string bootstrap_secret;
    uint64_t seed = 0;
    network::NetworkSimulation network;  // this player's poor link; inactive = none
};

struct PlayerStats {
    uint64_t joins = 0;   // connections that came up
    uint64_t leaves = 0;  // of a connected session, on its own
    uint64_t regroup_leaves = 0;
    uint64_t peer_departures = 0;     // peer_disconnected reports
    uint64_t busy = 0;                // send_packet answered "busy"
    uint64_t held_back = 0;           // reliable sends skipped while too much was in flight
    uint64_t failed_connections = 0;  // connection_failed / server_disconnected
};

class SoakPlayer final : public network::MultiplayerEvents {
public:
    SoakPlayer(PlayerPlan plan, DeliveryLedger& ledger, RoomRegroup& regroup, const std::atomic<int>& phase);
    ~SoakPlayer() override;
    SoakPlayer(const SoakPlayer&) = delete;
    SoakPlayer& operator=(const SoakPlayer&) = delete;

    void start();
    void join();
    PlayerStats stats() const { return stats_; }  // after join()
    // In a lull: links idle, connected to its room with the session nonce
    // known, nothing waiting in the session for the room's announcement
    // (sends held before the nonce was known, data kept that came before
    // it) and no split packet half put together (one whose sender left
    // half-way is kept until it expires). So every quiet point finds the
    // same buffers: away players rejoin during a lull. False from the first
    // frame of play on.
    bool settled() const { return settled_.load(); }
    // Connected at the last lull frame, but without the session nonce.
    bool out_of_room() const { return connected_.load() && !in_room_.load(); }
    int room_first() const { return plan_.room_first; }
    // Why not, for a lull that did not settle.
    std::string unsettled_reason() const;
    std::string name() const { return who(); }

    // MultiplayerEvents (this player's thread, inside poll()).
    void connected(int32_t unique_id, const std::vector<int32_t>& peer_ids) override;
    void packet_received(std::vector<uint8_t> packet, int32_t sender_peer, int32_t transfer_mode) override;
    void peer_disconnected(int32_t peer_id) override;
    void connection_failed(const std::string& message) override;
    void server_disconnected(const std::string& message) override;

private:
    enum class State { away, connecting, connected, regrouping };

    void run();
    void frame(SoakPhase phase, Nanos now, double frame_seconds);
    void publish(Nanos now);
    void begin_connect(Nanos now);
    void leave(Nanos now);
    void send_some(Nanos now, double frame_seconds);
    void send_one(Nanos now, int mode);
    // The engine target and the players the relay hands the packet to.
    int64_t pick_target(const std::vector<int32_t>& peers, std::vector<int>& destinations);
    size_t pick_size(int mode);
    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }
    int index_of_slot(int32_t slot) const { return plan_.room_first + slot - 1; }
    std::string who() const { return "player " + std::to_string(plan_.index); }

    const PlayerPlan plan_;
    DeliveryLedger& ledger_;
    RoomRegroup& regroup_;
    const std::atomic<int>& phase_;
    std::mt19937_64 random_;
    std::unique_ptr<network::MultiplayerSession> session_;
    std::thread thread_;

    State state_ = State::away;
    Nanos rejoin_at_ = 0;
    Nanos connect_deadline_ = 0;
    uint64_t regroup_seen_ = 0;
    bool closed_while_connecting_ = false;
    bool quiet_ = false;  // told the ledger it sends nothing more
    uint32_t sequence_ = 0;
    PlayerStats stats_;
    // In a lull or once play has ended: nothing of this player's waits to be
    // sent and nothing waits on its simulated link.
    std::atomic<bool> links_idle_{false};
    std::atomic<bool> nothing_held_{false};
    std::atomic<bool> in_room_{false};
    // What the session knows of its room at the last lull frame, for the
    // report of a lull that did not settle: the slots it has (bit s for
    // slot s) and whether it is connected.
    std::atomic<uint64_t> known_slots_{0};
    std::atomic<bool> connected_{false};
    std::atomic<bool> nothing_partial_{false};
    std::atomic<bool> settled_{false};
};

}  // namespace zeq::soak
