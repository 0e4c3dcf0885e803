#pragma once

#include <atomic>
#include <bitset>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hostbridge/hosted_room_session.h"
#include "hostbridge/hosted_types.h"
#include "multiplayer/multiplayer_events.h"
#include "multiplayer/multiplayer_stats.h"
#include "network/network_simulation.h"
#include "network/network_transport.h"
#include "network/peer_packet_owner.h"
#include "network/peer_packet_sender.h"
#include "network/slot_metadata.h"
#include "multiplayer/peer_packet_session.h"
#include "multiplayer/transport_closer.h"
#include "platform/cancel_signal.h"

namespace zeq::network {

using TransportFactory = std::function<std::unique_ptr<NetworkTransport>()>;
// Starts `body` on a new thread held by `thread`; false when the system
// could not start one.
using ThreadStarter = std::function<bool(std::thread& thread, std::function<void()> body)>;

bool start_system_thread(std::thread& thread, std::function<void()> body);

// What a session is built from. Left empty, each part is the real one:
// HostedSessionClient, TcpTransport, UdpTransport, the monotonic clock, the
// system's random source, std::thread and the process's transport closer.
struct MultiplayerSessionParts {
    std::unique_ptr<hostbridge::HostedRoomSession> hosted;
    TransportFactory make_tcp;
    TransportFactory make_udp;
    MonotonicClock clock;
    RandomSource random;
    ThreadStarter start_thread;
    TransportCloser* closer = nullptr;  // must outlive the session's transports
    int64_t close_linger_ns = kCloseLingerNs;
};

inline constexpr int64_t kKeepaliveIntervalNs = 30000000000;
// Reliable packets a joiner sends before it knows the session nonce wait,
// up to these bounds, and leave in order once it does; past them send_packet
// answers busy.
inline constexpr size_t kMaxHeldPackets = 1024;
inline constexpr size_t kMaxHeldBytes = 33554432;

// What a session did with packets sent before the session nonce was known.
struct HeldSendCounters {
    uint64_t reliable_held = 0;       // held, then sent once the nonce came
    uint64_t reliable_refused = 0;    // over the bounds: send_packet said queue_full
    uint64_t unreliable_dropped = 0;  // unreliable: dropped (send_packet said ok)
    uint64_t released_invalid = 0;    // held, but their target had left by then
};
// How long one poll keeps taking reliable frames while more keep arriving.
// Each transport poll moves a bounded amount; this bounds their repeats, so
// that a fast sender costs the game at most this much of a frame and a game
// that polls once per frame still drains far more than one transport poll.
inline constexpr int64_t kReliableDrainBudgetNs = 1000000;

// One player's connection to a hosted room: a connect worker that redeems
// the launch ticket (or takes a descriptor as it is) and opens the TCP and
// UDP transports, the room's slots as peer ids, the keepalive, the room's
// events and the peer packets in both directions.
//
// Everything but the worker runs on the owner's thread. Events reach the
// owner only from inside poll(): a failure found elsewhere (a send that
// fails) is reported by the next poll().
class MultiplayerSession final : private PeerPacketOwner {
public:
    explicit MultiplayerSession(MultiplayerEvents& events, MultiplayerSessionParts parts = {});
    ~MultiplayerSession() override;
    MultiplayerSession(const MultiplayerSession&) = delete;
    MultiplayerSession& operator=(const MultiplayerSession&) = delete;

    MultiplayerResult connect_from_bootstrap(const hostbridge::HostedBootstrapContext& context);
    // `player_id`, when not empty, is what the room's roster must name our
    // slot with; a descriptor alone carries no player id.
    MultiplayerResult connect_from_test_context(const std::string& descriptor_json, const std::string& player_id);
    SendPacketResult send_packet(int64_t target, const std::vector<uint8_t>& packet, int64_t transfer_mode);
    void poll();
    // Stops a connect in progress (within a few tens of milliseconds), ends
    // the connection and forgets the room; reports nothing. What the game
    // sent before still leaves: the transports go on sending their queues
    // for up to kCloseLingerNs on the closer's thread (this call never waits
    // for them), then close, and only then is the hosted session's pipe
    // closed (the room hears that we left after our last frames).
    void close();

    int64_t connection_status() const override { return static_cast<int64_t>(status_); }
    int32_t unique_id() const { return unique_id_; }
    const std::string& last_error() const { return last_error_; }

    // Impairs the connection's traffic on purpose from the next connect on;
    // all zero turns it off. With seed 0 each connect picks a seed of its own.
    void set_network_simulation(const NetworkSimulation& settings) { simulation_ = settings; }
    // The same from a script's settings: invalid_parameter, with the reason
    // in last_error() and nothing changed, when one is wrong.
    MultiplayerResult set_network_simulation(const std::vector<NetworkSimulationEntry>& entries);
    const NetworkSimulation& network_simulation() const { return simulation_; }
    // What the current (or last) connect uses, the seed it picked included;
    // inactive when it runs without simulation.
    const NetworkSimulation& simulation_in_use() const { return simulation_in_use_; }

    MultiplayerStats stats() const;

    // For tests and diagnostics.
    std::vector<int32_t> peer_slots() const;
    uint64_t session_nonce() const { return peer_packets_.session_nonce(); }
    bool is_peer_ready(int32_t slot) const { return peer_packets_.is_ready(slot); }
    const HeldSendCounters& held_send_counters() const { return held_counters_; }
    size_t held_packet_count() const { return held_.size(); }
    const PeerPacketSession& peer_packets() const { return peer_packets_; }

private:
    // A report waiting for the owner's next poll().
    struct PendingEvent {
        enum class Kind { connected, packet, peer_ready, peer_disconnected, connection_failed, server_disconnected };
        Kind kind = Kind::connected;
        int32_t peer = 0;  // unique id, sender or departed peer
        int32_t transfer_mode = 0;
        std::vector<int32_t> peer_ids;
        std::vector<uint8_t> packet;
        std::string message;
    };

    // PeerPacketOwner
    int32_t own_slot() const override { return unique_id_; }
    bool in_room(int32_t slot) const override {
        return slot >= 0 && slot <= kMaxSlot && slots_in_room_.test(static_cast<size_t>(slot));
    }
    void deliver(std::vector<uint8_t> packet, int32_t sender_slot, uint8_t transfer_mode) override;
    void deliver_view(const uint8_t* data, size_t size, int32_t sender_slot, uint8_t transfer_mode) override;
    void end_connection(const std::string& message, bool remote) override;
    SendStatus send_reliably(const std::vector<uint8_t>& frame, std::string& error) override;
    QueueRoom reliable_queue_room(size_t frames, uint64_t bytes) const override;
    SendStatus send_unreliably(const std::vector<uint8_t>& frame, std::string& error) override;
    void session_nonce_learned() override;
    void peer_ready(int32_t slot) override;

    // A reliable packet waiting for the session nonce.
    struct HeldPacket {
        int64_t target = 0;
        std::vector<uint8_t> packet;
    };
    PeerPacketSendContext send_context() const;
    SendPacketResult send_or_hold(int64_t target, const std::vector<uint8_t>& packet, int64_t transfer_mode);
    SendPacketResult hold_packet(int64_t target, const std::vector<uint8_t>& packet, int64_t transfer_mode);
    // Sends what waits for the nonce, in order, while the queue takes it.
    void release_held_packets();

    MultiplayerResult start_worker(std::function<void()> body);
    // Puts the link conditioner in front of the new transports when the
    // simulation is on.
    void wrap_for_simulation(std::unique_ptr<NetworkTransport>& tcp, std::unique_ptr<NetworkTransport>& udp) const;
    // What the current transports tell, or what they told when they were
    // last there.
    TransportPart transport_part() const;
    uint64_t before_announcement_total() const;
    void keep_transport_part();
    // The worker's side.
    void run_hosted_worker(const hostbridge::HostedBootstrapContext& context);
    void run_test_worker(const hostbridge::DataPlaneDescriptor& descriptor);
    bool connect_data_plane(const hostbridge::DataPlaneDescriptor& descriptor, std::unique_ptr<NetworkTransport>& tcp,
                            std::unique_ptr<NetworkTransport>& udp, std::string& error);
    void store_worker_result(bool succeeded, const std::string& error,
                             const hostbridge::DataPlaneDescriptor& descriptor, std::unique_ptr<NetworkTransport> tcp,
                             std::unique_ptr<NetworkTransport> udp, bool close_hosted_on_failure);

    // The owner's side.
    void finish_connect();
    bool build_peer_maps();
    void fail_connection(const std::string& message, bool remote);
    void process_room_events();
    // The players the room said have left leave the maps, each once what
    // it sent before has been handed out (this poll's drains, and the
    // simulated link's delay when there is one).
    void apply_departures();
    void send_keepalive(int64_t now);
    // Handles what one transport poll brings; true when frames came and the
    // connection is still the same and up (more may be waiting).
    bool drain(NetworkTransport& transport, bool reliable);
    class FrameHandler;
    void emit(PendingEvent event);
    void flush_pending_events();
    void reset_connection();

    MultiplayerEvents& events_;
    std::unique_ptr<hostbridge::HostedRoomSession> hosted_;
    TransportFactory make_tcp_;
    TransportFactory make_udp_;
    MonotonicClock clock_;
    ThreadStarter start_thread_;
    TransportCloser& closer_;
    int64_t close_linger_ns_;
    NetworkSimulation simulation_;
    NetworkSimulation simulation_in_use_;  // fixed before the worker starts

    // The hand-over from the worker.
    std::mutex worker_mutex_;
    std::thread connect_worker_;
    std::atomic<bool> worker_done_{false};
    std::atomic<bool> close_requested_{false};
    platform::CancelSignal connect_cancel_;
    bool worker_succeeded_ = false;
    std::string worker_error_;
    hostbridge::DataPlaneDescriptor pending_descriptor_;
    std::unique_ptr<NetworkTransport> pending_tcp_;
    std::unique_ptr<NetworkTransport> pending_udp_;

    // The connection, on the owner's thread.
    bool hosted_mode_ = false;
    bool compare_player_id_ = true;
    hostbridge::DataPlaneDescriptor descriptor_;
    std::unique_ptr<NetworkTransport> tcp_;
    std::unique_ptr<NetworkTransport> udp_;
    std::unordered_map<std::string, uint8_t> slot_by_player_id_;
    std::unordered_map<int32_t, std::string> player_id_by_slot_;
    // The keys of player_id_by_slot_, for the check of every received frame.
    std::bitset<kMaxSlot + 1> slots_in_room_;
    uint64_t reliable_frames_queued_ = 0;  // frames handed to the reliable transport, ever
    PeerPacketSender sender_;
    PeerPacketSession peer_packets_;
    int32_t unique_id_ = 0;
    ConnectionStatus status_ = ConnectionStatus::disconnected;
    bool room_events_enabled_ = false;
    int64_t last_keepalive_at_ = 0;
    std::string last_error_;
    bool connected_reported_ = false;
    struct Departure {
        std::string player_id;
        bool marked = false;        // after_frames is set
        uint64_t after_frames = 0;  // reliable frames taken from the server before it
    };
    std::vector<Departure> departures_;  // from the room's events, not yet applied
    std::deque<HeldPacket> held_;
    size_t held_bytes_ = 0;
    HeldSendCounters held_counters_;
    ModeTraffic traffic_[3];
    uint64_t send_busy_ = 0;
    uint64_t unknown_sender_ = 0;
    uint64_t undecodable_ = 0;
    TransportPart last_transport_part_;
    // The peer packet layer counts for the session's whole life; these are
    // its counts when the current connect began.
    uint64_t out_of_order_base_ = 0;
    uint64_t reassembly_base_ = 0;
    uint64_t before_announcement_base_ = 0;

    // Handlers may call back into the session: a close or a new connect
    // bumps the generation, which tells an outer poll to stop touching what
    // it was working on.
    uint64_t generation_ = 1;
    uint64_t draining_generation_ = 0;
    int poll_depth_ = 0;
    std::vector<PendingEvent> pending_events_;
};

}  // namespace zeq::network
