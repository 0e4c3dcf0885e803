/*
 * Implements the scripted fakes that a MultiplayerSession is built from, helpers that build and
 * inspect data-plane frames, and a fixture that wires them together. Each fake takes its behaviour
 * from a shared script and records its calls there, all under the script's mutex. Blocking
 * connects signal the script's condition variable, so a test thread can wait for them with
 * wait_in_connect. WorkerTracker counts the workers the session starts, and the start helpers wait
 * for them to finish before any poll. EventRecorder turns each session callback into an Event,
 * which poll_one_event and the connect helpers check after a single poll.
 */
#include "multiplayer_test_support.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <utility>

namespace zeq::network::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Every cross-thread wait here is bounded by kWaitMs, so a missing signal fails the test instead
// of hanging it.
std::chrono::milliseconds wait_limit() { return std::chrono::milliseconds(kWaitMs); }

}  // namespace

// ---- transports -------------------------------------------------------------

bool TransportScript::wait_in_connect() {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false if no connect began blocking within kWaitMs; the flag is cleared again when
    // that connect gives up.
    return changed.wait_for(lock, wait_limit(), [this] { return in_connect; });
}

std::vector<Bytes> TransportScript::take_sent() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Bytes> out;
    // Swapping leaves sent empty, so each call returns only the frames sent since the previous
    // one.
    out.swap(sent);
    return out;
}

FakeTransport::FakeTransport(std::shared_ptr<TransportScript> script) : script_(std::move(script)) {
    std::lock_guard<std::mutex> lock(script_->mutex);
    // Counted under the script's lock because transports may be made on the worker thread while
    // the test reads the count.
    ++script_->created;
}

bool FakeTransport::connect(const TransportEndpoint& endpoint, const platform::CancelSignal* cancel,
                            std::string& error) {
    std::unique_lock<std::mutex> lock(script_->mutex);
    ++script_->connects;
    script_->endpoints.push_back(endpoint);
    // Records whether any cancel signal was handed over; cancel_seen below records whether it was
    // raised.
    script_->cancel_passed = cancel != nullptr;
    if (script_->block_connect) {
        script_->in_connect = true;
        script_->changed.notify_all();
        // Look at the cancel in short slices, as the socket layers do.
        const auto deadline = Clock::now() + wait_limit();
        while (Clock::now() < deadline && !(cancel != nullptr && cancel->raised())) {
            // Polls the signal every 2 ms because raising it does not notify this condition
            // variable; each wait also releases the lock, so the test can read the script
            // meanwhile.
            script_->changed.wait_for(lock, std::chrono::milliseconds(2));
        }
        // The blocking path always fails, whether cancelled or timed out, and cancel_seen tells
        // the two apart.
        script_->cancel_seen = cancel != nullptr && cancel->raised();
        script_->in_connect = false;
        state_ = TransportState::failed;
        error = "TCP connect cancelled";
        return false;
    }
    if (!script_->connect_ok) {
        state_ = TransportState::failed;
        error = script_->connect_error;
        return false;
    }
    state_ = TransportState::connected;
    // Slot data is copied at connect time, so script changes such as become_host reach only
    // transports that connect afterwards.
    version_ = script_->envelope_version;
    player_slot_ = script_->player_slot;
    host_slot_ = script_->host_slot;
    roster_ = script_->roster;
    return true;
}

bool FakeTransport::poll(std::vector<std::vector<uint8_t>>& frames, std::string& error) {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->polls;
    // Frames are handed out before poll_fails is checked, so frames queued with a failure still
    // arrive in that same call.
    for (Bytes& frame : script_->incoming) {
        frames.push_back(std::move(frame));
    }
    script_->incoming.clear();
    if (script_->poll_fails) {
        state_ = TransportState::failed;
        error = script_->poll_error;
        return false;
    }
    return true;
}

SendStatus FakeTransport::send(const std::vector<uint8_t>& frame, std::string& error) {
    std::lock_guard<std::mutex> lock(script_->mutex);
    if (script_->send_status != SendStatus::ok) {
        error = script_->send_error;
        // A full queue refuses the frame but leaves the transport usable, while any other refusal
        // fails it; refused frames never reach sent.
        if (script_->send_status != SendStatus::queue_full) {
            state_ = TransportState::failed;
        }
        return script_->send_status;
    }
    script_->sent.push_back(frame);
    return SendStatus::ok;
}

QueueRoom FakeTransport::queue_room(size_t frames, uint64_t) const {
    std::lock_guard<std::mutex> lock(script_->mutex);
    // The byte count is ignored. With room_frames 3, a group of 3 fits now and a group of 4 gets
    // later, or never when room_never is set.
    if (frames <= script_->room_frames) {
        return QueueRoom::now;
    }
    return script_->room_never ? QueueRoom::never : QueueRoom::later;
}

void FakeTransport::close() {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->closes;
    // Back to idle rather than failed, so a closed transport does not report a failure.
    state_ = TransportState::idle;
}

// ---- the hosted room session ------------------------------------------------

bool HostedScript::wait_in_connect() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, wait_limit(), [this] { return in_connect; });
}

bool FakeHostedSession::connect(const hostbridge::HostedBootstrapContext& context,
                                hostbridge::DataPlaneDescriptor& descriptor, std::string& error) {
    std::unique_lock<std::mutex> lock(script_->mutex);
    // Each context is recorded before any outcome, so tests can inspect the bootstrap data even
    // for failed connects.
    script_->contexts.push_back(context);
    if (script_->block_connect) {
        script_->in_connect = true;
        script_->changed.notify_all();
        // cancelled stays set until close, so a blocking connect after a cancel that was not
        // followed by close returns at once.
        script_->changed.wait_for(lock, wait_limit(), [this] { return script_->cancelled; });
        script_->in_connect = false;
        error = "Hosted session connect cancelled";
        return false;
    }
    if (!script_->connect_ok) {
        error = script_->connect_error;
        return false;
    }
    descriptor = script_->descriptor;
    return true;
}

bool FakeHostedSession::poll(std::vector<hostbridge::HostedRoomEvent>& events, std::string& error) {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->polls;
    // On failure, queued events stay in place and are handed out by a later successful poll.
    if (!script_->poll_ok) {
        error = script_->poll_error;
        return false;
    }
    for (auto& event : script_->events) {
        events.push_back(std::move(event));
    }
    script_->events.clear();
    return true;
}

void FakeHostedSession::close() {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->closes;
    // Clearing the flag lets the next blocking connect wait again.
    script_->cancelled = false;
}

void FakeHostedSession::cancel() {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->cancels;
    script_->cancelled = true;
    script_->changed.notify_all();
}

// ---- the worker thread ------------------------------------------------------

ThreadStarter WorkerTracker::starter(std::shared_ptr<WorkerTracker> self) {
    // The lambda captures the shared tracker, so the tracker outlives every thread it starts, even
    // after the fixture lets go of it.
    return [self](std::thread& thread, std::function<void()> body) {
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            if (self->refuse) {
                // A refusal leaves thread untouched and started unchanged, as a failed start
                // would.
                return false;
            }
            ++self->started;
        }
        thread = std::thread([self, body = std::move(body)] {
            // finished is counted only after body returns, so wait_finished also means the
            // worker's effects are complete.
            body();
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->finished;
            self->changed.notify_all();
        });
        return true;
    };
}

bool WorkerTracker::wait_finished(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The count is cumulative, so a second worker is awaited with 2, which is why the fixture
    // keeps workers_expected.
    return changed.wait_for(lock, wait_limit(), [&] { return finished >= count; });
}

// ---- reports ----------------------------------------------------------------

std::string describe(const Event& event) {
    // Indexed by Kind, so the order must match the enum's declaration.
    static const char* const kNames[] = {"connected",           "packet",    "peer_disconnected", "connection_failed",
                                         "server_disconnected", "peer_ready"};
    std::ostringstream out;
    out << kNames[static_cast<int>(event.kind)] << "(peer " << event.peer << ", \"" << event.message << "\", "
        << event.packet.size() << " bytes)";
    return out.str();
}

void EventRecorder::connected(int32_t unique_id, const std::vector<int32_t>& peer_ids) {
    Event event;
    event.kind = Event::Kind::connected;
    event.peer = unique_id;
    event.peer_ids = peer_ids;
    // Sorted so tests can compare ids regardless of the order in which the session lists them.
    std::sort(event.peer_ids.begin(), event.peer_ids.end());
    record(std::move(event));
}

void EventRecorder::packet_received(std::vector<uint8_t> packet, int32_t sender_peer, int32_t transfer_mode) {
    Event event;
    event.kind = Event::Kind::packet;
    event.packet = std::move(packet);
    event.peer = sender_peer;
    event.transfer_mode = transfer_mode;
    record(std::move(event));
}

void EventRecorder::peer_disconnected(int32_t peer_id) {
    Event event;
    event.kind = Event::Kind::peer_disconnected;
    event.peer = peer_id;
    record(std::move(event));
}

void EventRecorder::peer_ready(int32_t peer_id) {
    Event event;
    event.kind = Event::Kind::peer_ready;
    event.peer = peer_id;
    record(std::move(event));
}

void EventRecorder::connection_failed(const std::string& message) {
    Event event;
    event.kind = Event::Kind::connection_failed;
    event.message = message;
    record(std::move(event));
}

void EventRecorder::server_disconnected(const std::string& message) {
    Event event;
    event.kind = Event::Kind::server_disconnected;
    event.message = message;
    record(std::move(event));
}

void EventRecorder::record(Event event) {
    // Stored before the hook runs, so a hook that polls or inspects the recorder already sees this
    // event; the hook gets the local copy.
    events.push_back(event);
    if (hook) {
        hook(event);
    }
}

std::vector<Event> EventRecorder::take() {
    std::vector<Event> out;
    // Swapping empties events, so each take returns only reports since the last one.
    out.swap(events);
    return out;
}

// ---- frames -----------------------------------------------------------------

std::string descriptor_json(uint16_t tcp_port, uint32_t frame_max_bytes, uint16_t udp_port, uint32_t payload_max_bytes,
                            const std::string& host) {
    std::ostringstream out;
    // Only ports, size limits and host vary; version, token and expiry are fixed text built from
    // raw string pieces.
    out << R"({"version":1,"token":"tok-1","expiresAtUnixMs":1893456000000,"transports":{)"
        << R"("tcp":{"host":")" << host << R"(","port":)" << tcp_port << R"(,"frameMaxBytes":)" << frame_max_bytes
        << "},"
        << R"("rawUdp":{"host":")" << host << R"(","port":)" << udp_port << R"(,"payloadMaxBytes":)"
        << payload_max_bytes << "}}}";
    return out.str();
}

hostbridge::DataPlaneDescriptor hosted_descriptor(const std::string& player_id) {
    // player_id picks which entry of the fixed three-player roster is us, with "host" as the room
    // host.
    hostbridge::DataPlaneDescriptor descriptor;
    descriptor.room_id = "room-1";
    descriptor.player_id = player_id;
    descriptor.host_id = "host";
    descriptor.players = {{"host", "Host"}, {"me", "Me"}, {"peer", "Peer"}};
    descriptor.tcp.host = "dp.example.test";
    descriptor.tcp.port = 4200;
    descriptor.tcp.token = "hosted-token";
    descriptor.tcp.frame_max_bytes = 65536;
    descriptor.udp.host = "dp.example.test";
    descriptor.udp.port = 4201;
    descriptor.udp.token = "hosted-token";
    descriptor.udp.payload_max_bytes = 1200;
    return descriptor;
}

Bytes peer_packet_bytes(const PeerPacketHeader& header, const Bytes& payload) {
    return build_peer_packet(header, payload.data(), payload.size());
}

// Builds a single-fragment packet: index 0 of 1, message_id equal to sequence, and total_length
// equal to the whole payload.
PeerPacketHeader data_header(uint8_t mode, uint64_t nonce, size_t size, uint32_t sequence) {
    PeerPacketHeader header;
    header.kind = kPeerPacketData;
    header.transfer_mode = mode;
    header.sequence = sequence;
    header.message_id = sequence;
    header.fragment_index = 0;
    header.fragment_count = 1;
    header.total_length = static_cast<uint32_t>(size);
    header.session_nonce = nonce;
    return header;
}

PeerPacketHeader control_header(uint8_t kind, uint64_t nonce) {
    PeerPacketHeader header;
    header.kind = kind;
    header.transfer_mode = kTransferReliable;
    // Two bytes, matching the "{}" payload that receive_announcement sends with this header.
    header.total_length = 2;
    header.session_nonce = nonce;
    return header;
}

Bytes p2p_frame(uint8_t source_slot, const Bytes& peer_packet) {
    DataPlaneEnvelope envelope;
    envelope.message_kind = kMessageKindP2p;
    envelope.route_kind = kRouteBroadcast;
    envelope.source_slot = source_slot;
    envelope.p2p_metadata = kP2pMetadataKtpv;
    envelope.payload = peer_packet;
    Bytes frame;
    std::string error;
    // A failed encode is recorded as a test failure, but the possibly empty frame is still
    // returned.
    EXPECT_TRUE(encode_envelope(envelope, frame, error)) << error;
    return frame;
}

OpenedFrame open_frame(const Bytes& frame) {
    OpenedFrame opened;
    std::string error;
    EXPECT_TRUE(decode_envelope(frame, opened.envelope, error)) << error;
    // Only P2P envelopes carry a peer packet; for any other kind, has_peer_packet stays false and
    // header keeps its defaults.
    if (opened.envelope.message_kind == kMessageKindP2p) {
        opened.has_peer_packet =
            read_peer_packet_header(opened.envelope.payload.data(), opened.envelope.payload.size(), opened.header);
    }
    return opened;
}

bool route_reaches(const DataPlaneEnvelope& envelope, int32_t from_slot, int32_t to_slot) {
    switch (envelope.route_kind) {
    case kRouteRoomHost:
        // Slot 1 is taken as the room host.
        return to_slot == 1;
    case kRouteBroadcast:
        return to_slot != from_slot;
    case kRouteDirect:
        return to_slot == envelope.target_slot;
    case kRouteTargetMask:
        // Slot n maps to bit n-1, so slot 3 needs mask bit 2 (value 4); slots outside 1..64 are
        // never reached by a mask.
        return to_slot >= 1 && to_slot <= 64 && ((envelope.target_mask >> (to_slot - 1)) & 1u) != 0;
    default:
        return false;
    }
}

bool is_keepalive(const Bytes& frame) {
    DataPlaneEnvelope envelope;
    std::string error;
    // An undecodable frame counts as not a keepalive.
    return decode_envelope(frame, envelope, error) && envelope.message_kind == kMessageKindKeepalive;
}

bool is_announcement(const Bytes& frame) {
    DataPlaneEnvelope envelope;
    PeerPacketHeader header;
    std::string error;
    // Requires a decodable P2P envelope whose payload parses as a peer packet of the
    // host-announcement kind.
    return decode_envelope(frame, envelope, error) && envelope.message_kind == kMessageKindP2p &&
           read_peer_packet_header(envelope.payload.data(), envelope.payload.size(), header) &&
           header.kind == kPeerPacketHostAnnouncement;
}

Bytes pattern(size_t size, uint32_t seed) {
    Bytes out(size);
    uint32_t state = seed;
    for (auto& byte : out) {
        // A linear congruential step, so equal seeds give equal bytes. For seed 7 the first state
        // is 3429651764, and its bits 16..23 give a first byte of 108.
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return out;
}

// ---- the fixture ------------------------------------------------------------

MultiplayerSession& MultiplayerSessionTest::session() {
    if (!session_) {
        // Built lazily, so tests can adjust the scripts first. Each make_tcp or make_udp call
        // creates a fresh FakeTransport on the same script, and the clock reads the fixture's now,
        // so advance moves session time.
        MultiplayerSessionParts parts;
        parts.hosted = std::make_unique<FakeHostedSession>(hosted);
        parts.make_tcp = [script = tcp] { return std::make_unique<FakeTransport>(script); };
        parts.make_udp = [script = udp] { return std::make_unique<FakeTransport>(script); };
        parts.clock = [this] { return now; };
        parts.random = [] { return kRandomBits; };
        parts.start_thread = workers->starter(workers);
        session_ = std::make_unique<MultiplayerSession>(recorder, std::move(parts));
    }
    return *session_;
}

MultiplayerResult MultiplayerSessionTest::start_test_connect(const std::string& player_id, const std::string& json) {
    const MultiplayerResult result = session().connect_from_test_context(json, player_id);
    if (result == MultiplayerResult::ok) {
        // Waits only after an ok start, because only then was a worker started; a refused start
        // would otherwise throw the expected count off.
        EXPECT_TRUE(workers->wait_finished(++workers_expected));
    }
    return result;
}

MultiplayerResult MultiplayerSessionTest::start_hosted_connect() {
    const MultiplayerResult result =
        session().connect_from_bootstrap({"ticket-1", "https://bootstrap.example.test", "secret-1"});
    if (result == MultiplayerResult::ok) {
        EXPECT_TRUE(workers->wait_finished(++workers_expected));
    }
    return result;
}

Event MultiplayerSessionTest::poll_one_event() {
    session().poll();
    std::vector<Event> events = recorder.take();
    // On a wrong count, every report is listed in the failure to show what the session actually
    // said.
    if (events.size() != 1) {
        std::string all;
        for (const Event& event : events) {
            all += describe(event) + "; ";
        }
        ADD_FAILURE() << "expected exactly one report, got " << events.size() << ": " << all;
    }
    // Returns a default Event when nothing was reported, so callers can still read fields after
    // the failure.
    return events.empty() ? Event() : events.front();
}

void MultiplayerSessionTest::connect_test_context(const std::string& player_id, const std::string& json) {
    // These ASSERTs end only this helper, so callers that must stop should check HasFatalFailure.
    ASSERT_EQ(start_test_connect(player_id, json), MultiplayerResult::ok);
    const Event event = poll_one_event();
    ASSERT_EQ(event.kind, Event::Kind::connected) << describe(event);
    ASSERT_EQ(session().connection_status(), 2);
}

void MultiplayerSessionTest::connect_hosted() {
    // The descriptor must be set before connecting, because the fake copies it out during connect.
    hosted->descriptor = hosted_descriptor();
    ASSERT_EQ(start_hosted_connect(), MultiplayerResult::ok);
    const Event event = poll_one_event();
    ASSERT_EQ(event.kind, Event::Kind::connected) << describe(event);
    ASSERT_EQ(session().connection_status(), 2);
}

void MultiplayerSessionTest::become_host() {
    // Takes effect only for transports that connect after this call, because FakeTransport copies
    // slots at connect.
    tcp->player_slot = 1;
    udp->player_slot = 1;
}

void MultiplayerSessionTest::receive_announcement(uint64_t nonce) {
    // The announcement comes from slot 1 as a broadcast with a "{}" payload, which the session
    // must adopt as its nonce in the poll below.
    tcp->incoming.push_back(
        p2p_frame(1, peer_packet_bytes(control_header(kPeerPacketHostAnnouncement, nonce), {'{', '}'})));
    session().poll();
    ASSERT_EQ(session().session_nonce(), nonce);
    // Frames the session sent in reply are dropped, so later take_sent calls see only what the
    // test itself caused.
    tcp->take_sent();
    udp->take_sent();
    const std::vector<Event> events = recorder.take();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].kind, Event::Kind::peer_ready) << describe(events[0]);
    ASSERT_EQ(events[0].peer, 1);
}

}  // namespace zeq::network::testing
