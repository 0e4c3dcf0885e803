#pragma once

// Scripted stand-ins for everything a MultiplayerSession is built from: the
// two transports, the hosted room session, the worker thread and the clock,
// plus a recorder of the session's reports and a fixture that wires them up.
// Each fake keeps its script and its records in a shared object, so a test
// still reaches them after the session has taken the fake over.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "hostbridge/hosted_room_session.h"
#include "hostbridge/hosted_types.h"
#include "network/data_plane_envelope.h"
#include "multiplayer/multiplayer_events.h"
#include "multiplayer/multiplayer_session.h"
#include "network/network_transport.h"
#include "network/peer_packet_header.h"

namespace zeq::network {

// Failures then show the result's name rather than raw bytes. `names` is in
// the enumeration's order.
template <typename Result, size_t N>
void print_result_name(Result result, const char* const (&names)[N], std::ostream* out) {
    const auto index = static_cast<size_t>(result);
    *out << (index < N ? names[index] : "unknown");
}

inline void PrintTo(MultiplayerResult result, std::ostream* out) {
    static const char* const kNames[] = {"ok", "already_in_use", "connection_error", "invalid_parameter"};
    print_result_name(result, kNames, out);
}

inline void PrintTo(SendPacketResult result, std::ostream* out) {
    static const char* const kNames[] = {"ok", "connection_error", "invalid_parameter", "queue_full"};
    print_result_name(result, kNames, out);
}

inline void PrintTo(SendStatus status, std::ostream* out) {
    static const char* const kNames[] = {"ok", "queue_full", "not_connected", "too_large"};
    print_result_name(status, kNames, out);
}

}  // namespace zeq::network

namespace zeq::network::testing {

using Bytes = std::vector<uint8_t>;

// Generous bound for every wait on another thread.
inline constexpr int kWaitMs = 10000;

// ---- transports -------------------------------------------------------------

struct TransportScript {
    mutable std::mutex mutex;
    std::condition_variable changed;

    // What connect does.
    bool connect_ok = true;
    std::string connect_error;
    // Blocks inside connect until the connect cancel bound to the worker
    // thread is raised (or kWaitMs passes), then fails.
    bool block_connect = false;
    uint8_t envelope_version = 1;
    uint8_t player_slot = 2;
    uint8_t host_slot = 1;
    std::vector<SlotAssignment> roster{{"host", 1}, {"me", 2}, {"peer", 3}};

    // What poll does: hands out `incoming` once; fails while `poll_fails`.
    std::vector<Bytes> incoming;
    bool poll_fails = false;
    std::string poll_error;

    // What send does: anything but ok refuses the frame with `send_error`;
    // every refusal but a full queue also fails the transport.
    SendStatus send_status = SendStatus::ok;
    std::string send_error;
    // What queue_room says: groups of more than `room_frames` frames do not
    // fit now; with `room_never` nothing that size ever would.
    size_t room_frames = SIZE_MAX;
    bool room_never = false;

    // Records.
    int created = 0;
    int connects = 0;
    int closes = 0;
    int polls = 0;
    bool in_connect = false;
    bool cancel_passed = false;  // connect was given a cancel signal
    bool cancel_seen = false;    // ...and it was raised while connect blocked
    std::vector<TransportEndpoint> endpoints;
    std::vector<Bytes> sent;

    // Waits until a connect has started blocking.
    bool wait_in_connect();
    std::vector<Bytes> take_sent();
};

class FakeTransport final : public NetworkTransport {
public:
    explicit FakeTransport(std::shared_ptr<TransportScript> script);

    bool connect(const TransportEndpoint& endpoint, const platform::CancelSignal* cancel, std::string& error) override;
    bool poll(std::vector<std::vector<uint8_t>>& frames, std::string& error) override;
    SendStatus send(const std::vector<uint8_t>& frame, std::string& error) override;
    QueueRoom queue_room(size_t frames, uint64_t bytes) const override;
    void close() override;

    TransportState state() const override { return state_; }
    uint8_t selected_envelope_version() const override { return version_; }
    uint8_t player_slot() const override { return player_slot_; }
    uint8_t host_slot() const override { return host_slot_; }
    const std::vector<SlotAssignment>& player_slots() const override { return roster_; }

private:
    std::shared_ptr<TransportScript> script_;
    TransportState state_ = TransportState::idle;
    uint8_t version_ = 0;
    uint8_t player_slot_ = 0;
    uint8_t host_slot_ = 0;
    std::vector<SlotAssignment> roster_;
};

// ---- the hosted room session ------------------------------------------------

struct HostedScript {
    std::mutex mutex;
    std::condition_variable changed;

    bool connect_ok = true;
    std::string connect_error;
    hostbridge::DataPlaneDescriptor descriptor;
    // Blocks inside connect until cancel() (or kWaitMs passes), then fails.
    bool block_connect = false;

    std::vector<hostbridge::HostedRoomEvent> events;  // handed out by the next poll
    bool poll_ok = true;
    std::string poll_error;

    std::vector<hostbridge::HostedBootstrapContext> contexts;
    bool in_connect = false;
    bool cancelled = false;  // in force until close(), like the real one
    int polls = 0;
    int closes = 0;
    int cancels = 0;

    bool wait_in_connect();
};

class FakeHostedSession final : public hostbridge::HostedRoomSession {
public:
    explicit FakeHostedSession(std::shared_ptr<HostedScript> script) : script_(std::move(script)) {}

    bool connect(const hostbridge::HostedBootstrapContext& context, hostbridge::DataPlaneDescriptor& descriptor,
                 std::string& error) override;
    bool poll(std::vector<hostbridge::HostedRoomEvent>& events, std::string& error) override;
    void close() override;
    void cancel() override;

private:
    std::shared_ptr<HostedScript> script_;
};

// ---- the worker thread ------------------------------------------------------

// Starts real threads, counts the workers that have run to their end, and
// can be told to refuse a start as a system out of threads would.
struct WorkerTracker {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
    bool refuse = false;

    ThreadStarter starter(std::shared_ptr<WorkerTracker> self);
    // Waits until `count` workers have finished.
    bool wait_finished(int count);
};

// ---- reports ----------------------------------------------------------------

struct Event {
    enum class Kind { connected, packet, peer_disconnected, connection_failed, server_disconnected, peer_ready };
    Kind kind = Kind::connected;
    int32_t peer = 0;               // unique id, sender or departed peer
    std::vector<int32_t> peer_ids;  // sorted
    Bytes packet;
    int32_t transfer_mode = 0;
    std::string message;
};

std::string describe(const Event& event);

class EventRecorder final : public MultiplayerEvents {
public:
    void connected(int32_t unique_id, const std::vector<int32_t>& peer_ids) override;
    void packet_received(std::vector<uint8_t> packet, int32_t sender_peer, int32_t transfer_mode) override;
    void peer_disconnected(int32_t peer_id) override;
    void peer_ready(int32_t peer_id) override;
    void connection_failed(const std::string& message) override;
    void server_disconnected(const std::string& message) override;

    // Runs after each report is recorded; may call back into the session.
    std::function<void(const Event&)> hook;
    std::vector<Event> events;

    std::vector<Event> take();

private:
    void record(Event event);
};

// ---- frames -----------------------------------------------------------------

std::string descriptor_json(uint16_t tcp_port = 4100, uint32_t frame_max_bytes = 65536, uint16_t udp_port = 4101,
                            uint32_t payload_max_bytes = 1200, const std::string& host = "dp.example.test");
hostbridge::DataPlaneDescriptor hosted_descriptor(const std::string& player_id = "me");

Bytes peer_packet_bytes(const PeerPacketHeader& header, const Bytes& payload);
PeerPacketHeader data_header(uint8_t mode, uint64_t nonce, size_t size, uint32_t sequence = 1);
PeerPacketHeader control_header(uint8_t kind, uint64_t nonce);
// An encoded P2P envelope from `source_slot` carrying `peer_packet`.
Bytes p2p_frame(uint8_t source_slot, const Bytes& peer_packet);

struct OpenedFrame {
    DataPlaneEnvelope envelope;
    PeerPacketHeader header;
    bool has_peer_packet = false;
};
OpenedFrame open_frame(const Bytes& frame);
bool is_keepalive(const Bytes& frame);
// Whether the relay forwards `envelope`, sent from `from_slot`, to `to_slot`.
bool route_reaches(const DataPlaneEnvelope& envelope, int32_t from_slot, int32_t to_slot);
bool is_announcement(const Bytes& frame);
Bytes pattern(size_t size, uint32_t seed = 7);

// ---- the fixture ------------------------------------------------------------

class MultiplayerSessionTest : public ::testing::Test {
protected:
    static constexpr int64_t kStart = 1000000000;
    static constexpr uint32_t kRandomBits = 0x12345678u;

    MultiplayerSession& session();  // built on first use from the parts below

    // Starts a test-context connect and waits for its worker to end.
    MultiplayerResult start_test_connect(const std::string& player_id = "me",
                                         const std::string& json = descriptor_json());
    MultiplayerResult start_hosted_connect();
    // Both of the above, then one poll that must report `connected`.
    void connect_test_context(const std::string& player_id = "me", const std::string& json = descriptor_json());
    void connect_hosted();
    // One poll after the worker ended: the single event it reported.
    Event poll_one_event();

    // Makes slot 1 of the test-context roster our own.
    void become_host();
    // Tells us the room's nonce the way the host does; sent frames and the
    // host's peer_ready report are cleared.
    void receive_announcement(uint64_t nonce);
    void advance(int64_t ns) { now += ns; }

    int64_t now = kStart;
    std::shared_ptr<TransportScript> tcp = std::make_shared<TransportScript>();
    std::shared_ptr<TransportScript> udp = std::make_shared<TransportScript>();
    std::shared_ptr<HostedScript> hosted = std::make_shared<HostedScript>();
    std::shared_ptr<WorkerTracker> workers = std::make_shared<WorkerTracker>();
    EventRecorder recorder;
    int workers_expected = 0;
    // Declared last: the session goes first, before what it points at.
    std::unique_ptr<MultiplayerSession> session_;
};

}  // namespace zeq::network::testing
