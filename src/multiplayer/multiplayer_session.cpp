/*
 * Drives one multiplayer connection from the owner's thread. A connect call resets per-attempt
 * state and starts the connect worker. poll notices worker_done_, adopts the transports in
 * finish_connect, and from then on reads room events, sends keepalives and held packets, and
 * drains the reliable and unreliable transports into peer_packets_ through FrameHandler. Reports
 * reach MultiplayerEvents directly while a poll runs and wait in pending_events_ otherwise.
 * generation_ rises on every reset, and each step that can run a handler compares a saved copy
 * afterwards so that work for a closed or replaced connection stops.
 */
#include "multiplayer/multiplayer_session.h"

#include <new>
#include <utility>

#include "hostbridge/descriptor_parser.h"
#include "hostbridge/hosted_session_client.h"
#include "network/data_plane_envelope.h"
#include "network/link_conditioner.h"
#include "network/slot_metadata.h"
#include "network/tcp_transport.h"
#include "network/udp_transport.h"

namespace zeq::network {
namespace {

constexpr char kBootstrapIncomplete[] = "Hosted bootstrap context is incomplete";
constexpr char kDescriptorInvalid[] = "Drovo data-plane descriptor is invalid";
constexpr char kConnectionFailed[] = "ZEQ multiplayer connection failed";
constexpr char kWorkerNotStarted[] = "ZEQ multiplayer connect worker could not be started";
constexpr char kSlotMetadataInvalid[] = "Data-plane player slot metadata is invalid";
constexpr char kHostedDisconnected[] = "Hosted session disconnected";
constexpr char kHostChanged[] = "Room host changed; reconnect the multiplayer peer";
constexpr char kDataPlaneDisconnected[] = "ZEQ data plane disconnected";
// Keepalive payload text; send_keepalive copies it with sizeof minus one so the terminating null
// is not sent.
constexpr char kKeepalivePayload[] = "{\"transport\":\"tcp\"}";

// Allocates with nothrow, so an out-of-memory transport comes back null and connect_data_plane
// reports a connection failure instead of an exception leaving the worker.
template <class T>
TransportFactory default_factory() {
    return [] { return std::unique_ptr<NetworkTransport>(new (std::nothrow) T()); };
}

}  // namespace

// Each part left empty gets a default. peer_packets_ receives clock_, so clock_ must be
// constructed first, which the member declaration order decides.
MultiplayerSession::MultiplayerSession(MultiplayerEvents& events, MultiplayerSessionParts parts)
    : events_(events),
      hosted_(parts.hosted ? std::move(parts.hosted) : std::make_unique<hostbridge::HostedSessionClient>()),
      make_tcp_(parts.make_tcp ? std::move(parts.make_tcp) : default_factory<TcpTransport>()),
      make_udp_(parts.make_udp ? std::move(parts.make_udp) : default_factory<UdpTransport>()),
      clock_(parts.clock ? std::move(parts.clock) : MonotonicClock(monotonic_clock_ns)),
      start_thread_(parts.start_thread ? std::move(parts.start_thread) : ThreadStarter(start_system_thread)),
      closer_(parts.closer != nullptr ? *parts.closer : shared_transport_closer()),
      close_linger_ns_(parts.close_linger_ns),
      peer_packets_(*this, clock_, parts.random ? std::move(parts.random) : RandomSource(platform::random_u32)) {}

// Destruction goes through close, so a running worker is cancelled and joined before the members
// it uses disappear.
MultiplayerSession::~MultiplayerSession() { close(); }

// Lists every slot of the room, our own included, in the map's iteration order.
std::vector<int32_t> MultiplayerSession::peer_slots() const {
    std::vector<int32_t> slots;
    for (const auto& entry : player_id_by_slot_) {
        slots.push_back(entry.first);
    }
    return slots;
}

// ---- connecting -------------------------------------------------------------

MultiplayerResult MultiplayerSession::connect_from_bootstrap(const hostbridge::HostedBootstrapContext& context) {
    // A worker that has finished but not yet been collected by poll is still joinable and counts
    // as in use.
    if (status_ != ConnectionStatus::disconnected || connect_worker_.joinable()) {
        return MultiplayerResult::already_in_use;
    }
    // Clears what the previous connection left behind before the new attempt sets its mode flags.
    close();
    // An incomplete context is refused before any thread exists, and status stays disconnected.
    if (context.launch_ticket.empty() || context.bootstrap_endpoint.empty() || context.bootstrap_secret.empty()) {
        last_error_ = kBootstrapIncomplete;
        return MultiplayerResult::invalid_parameter;
    }
    hosted_mode_ = true;
    // Hosted connections always check that the slot metadata assigns our slot to the descriptor's
    // player id.
    compare_player_id_ = true;
    // The context is captured by value, so the worker never reads the caller's object after this
    // call returns.
    return start_worker([this, context] { run_hosted_worker(context); });
}

MultiplayerResult MultiplayerSession::connect_from_test_context(const std::string& descriptor_json,
                                                                const std::string& player_id) {
    if (status_ != ConnectionStatus::disconnected || connect_worker_.joinable()) {
        return MultiplayerResult::already_in_use;
    }
    close();
    hostbridge::DataPlaneDescriptor descriptor;
    std::string error;
    if (!hostbridge::parse_data_plane_descriptor(descriptor_json, descriptor, error)) {
        // The parser's own message is preferred, and the generic text is used only when it gave
        // none.
        last_error_ = error.empty() ? kDescriptorInvalid : error;
        return MultiplayerResult::invalid_parameter;
    }
    descriptor.player_id = player_id;
    hosted_mode_ = false;
    // With an empty player id, build_peer_maps skips comparing our slot's player id.
    compare_player_id_ = !player_id.empty();
    return start_worker([this, descriptor] { run_test_worker(descriptor); });
}

// Resets every per-attempt flag and counter, then launches body. status_ stays connecting only if
// the thread actually starts.
MultiplayerResult MultiplayerSession::start_worker(std::function<void()> body) {
    // These flags are cleared before the thread exists, so the worker never sees a stale close
    // request and poll never sees a stale done flag.
    close_requested_.store(false);
    worker_done_.store(false);
    connect_cancel_.clear();
    {
        std::lock_guard<std::mutex> lock(worker_mutex_);
        worker_succeeded_ = false;
        worker_error_.clear();
    }
    pending_events_.clear();
    // Takes a copy of the configured simulation for this attempt, so set_network_simulation during
    // a connection affects only the next one.
    simulation_in_use_ = simulation_.active() ? simulation_ : NetworkSimulation();
    if (simulation_in_use_.active() && simulation_in_use_.seed == 0) {
        // A zero seed means "choose one": one random 32-bit value shifted left by 21 bits is xored
        // with a second.
        simulation_in_use_.seed =
            (static_cast<uint64_t>(platform::random_u32()) << 21) ^ static_cast<uint64_t>(platform::random_u32());
    }
    for (ModeTraffic& mode : traffic_) {
        mode = ModeTraffic();
    }
    send_busy_ = 0;
    unknown_sender_ = 0;
    undecodable_ = 0;
    last_transport_part_ = TransportPart();
    // The drop counters of peer_packets_ keep running across connections. Their current values
    // become bases that stats subtracts, so reported drops cover this connection only.
    out_of_order_base_ = peer_packets_.drop_counters().out_of_order;
    reassembly_base_ = peer_packets_.reassembly().dropped_messages();
    before_announcement_base_ = before_announcement_total();
    status_ = ConnectionStatus::connecting;
    // If the thread cannot start, everything the caller can observe returns to disconnected, and
    // the reason is left in last_error_.
    if (!start_thread_(connect_worker_, std::move(body))) {
        status_ = ConnectionStatus::disconnected;
        hosted_mode_ = false;
        last_error_ = kWorkerNotStarted;
        return MultiplayerResult::connection_error;
    }
    return MultiplayerResult::ok;
}

// Called from poll once worker_done_ was set. It joins the worker, takes over its result,
// validates the slot maps, starts the nonce exchange and finally reports connected.
void MultiplayerSession::finish_connect() {
    if (connect_worker_.joinable()) {
        connect_worker_.join();
    }
    bool succeeded = false;
    std::string error;
    {
        // Only the hand-over happens under the lock: the reports below may
        // run a handler that connects again and polls.
        std::lock_guard<std::mutex> lock(worker_mutex_);
        succeeded = worker_succeeded_;
        error = std::move(worker_error_);
        // The string is cleared explicitly because a moved-from std::string is only guaranteed to
        // be valid, not empty.
        worker_error_.clear();
        if (succeeded) {
            descriptor_ = std::move(pending_descriptor_);
            pending_descriptor_ = hostbridge::DataPlaneDescriptor();
            tcp_ = std::move(pending_tcp_);
            udp_ = std::move(pending_udp_);
        }
    }
    if (!succeeded) {
        // connected_reported_ is still false here, so fail_connection reports connection_failed.
        fail_connection(error.empty() ? kConnectionFailed : error, false);
        return;
    }
    // Room events are polled only in hosted mode, because a test context has no hosted session to
    // ask.
    room_events_enabled_ = hosted_mode_;
    if (!build_peer_maps()) {
        fail_connection(kSlotMetadataInvalid, false);
        return;
    }
    status_ = ConnectionStatus::connected;
    // The host picks its nonce and announces it, and a joiner asks the host
    // for it, before the owner hears of the connection: what a handler sends
    // then carries the session's nonce, or waits for it.
    const uint64_t generation = generation_;
    if (unique_id_ == kHostSlot) {
        peer_packets_.start_hosting();
    } else {
        peer_packets_.start_joining();
    }
    // start_hosting or start_joining may send, fail the connection or run a handler that closes
    // it. The connected report is then skipped, because the owner already heard of the failure or
    // the session belongs to a newer attempt.
    if (generation != generation_ || status_ != ConnectionStatus::connected) {
        return;
    }
    PendingEvent event;
    event.kind = PendingEvent::Kind::connected;
    event.peer = unique_id_;
    // The event lists every other slot of the room; our own slot travels separately in event.peer.
    for (const auto& entry : player_id_by_slot_) {
        if (entry.first != unique_id_) {
            event.peer_ids.push_back(entry.first);
        }
    }
    // This is set before emit, so a failure caused from inside the connected handler is reported
    // as server_disconnected.
    connected_reported_ = true;
    emit(std::move(event));
}

// Rebuilds both maps and the room bitset from the reliable transport's slot list. Any bad entry
// rejects the whole connection, and the maps are left partly filled until the next reset.
bool MultiplayerSession::build_peer_maps() {
    slot_by_player_id_.clear();
    player_id_by_slot_.clear();
    slots_in_room_.reset();
    if (!tcp_ || !udp_) {
        return false;
    }
    // Our slot must be non-zero, and the server must name kHostSlot as the host.
    if (tcp_->player_slot() == 0 || tcp_->host_slot() != kHostSlot) {
        return false;
    }
    for (const SlotAssignment& entry : tcp_->player_slots()) {
        // Each entry needs a non-empty player id and a slot from 1 to kMaxSlot, and may repeat
        // neither a player id nor a slot. For example, two entries that both claim slot 3 fail on
        // the second one.
        if (entry.player_id.empty() || entry.slot < 1 || entry.slot > kMaxSlot ||
            slot_by_player_id_.count(entry.player_id) != 0 || player_id_by_slot_.count(entry.slot) != 0) {
            return false;
        }
        slot_by_player_id_.emplace(entry.player_id, entry.slot);
        player_id_by_slot_.emplace(entry.slot, entry.player_id);
        slots_in_room_.set(entry.slot);
    }
    unique_id_ = tcp_->player_slot();
    const auto own = player_id_by_slot_.find(unique_id_);
    if (own == player_id_by_slot_.end()) {
        return false;
    }
    if (compare_player_id_ && own->second != descriptor_.player_id) {
        return false;
    }
    // A room without the host slot is rejected, since joiners address the host during the nonce
    // exchange.
    return player_id_by_slot_.count(kHostSlot) != 0;
}

// ---- the connection ---------------------------------------------------------

void MultiplayerSession::poll() {
    // poll_depth_ tells emit whether handlers may be called directly; a nested poll raises it
    // further.
    ++poll_depth_;
    // Reports queued while no poll was running are delivered first, in the order they were
    // emitted.
    flush_pending_events();
    // exchange clears the flag while reading it, so the worker's result is taken over exactly
    // once.
    if (worker_done_.exchange(false)) {
        finish_connect();
    }
    // A poll from inside a handler of an outer poll leaves the connection's
    // traffic to the outer one, so that nothing is delivered out of order.
    const uint64_t generation = generation_;
    // A draining_generation_ equal to the current generation means an outer poll on this stack is
    // already reading this connection.
    if (draining_generation_ == generation || status_ == ConnectionStatus::disconnected || !tcp_ || !udp_) {
        --poll_depth_;
        return;
    }
    // The outer marker is saved so it can be restored when this poll ends and the outer poll
    // resumes.
    const uint64_t outer = draining_generation_;
    draining_generation_ = generation;
    // Re-checked after every step, because each step may run handlers that close or replace the
    // connection.
    const auto still_current = [&] { return generation_ == generation && tcp_ && udp_; };

    peer_packets_.expire();
    if (room_events_enabled_) {
        process_room_events();
    }
    if (still_current() && status_ != ConnectionStatus::disconnected) {
        const int64_t now = clock_();
        if (unique_id_ == kHostSlot) {
            peer_packets_.announce_if_due();
        }
        if (still_current() && status_ == ConnectionStatus::connected &&
            (last_keepalive_at_ == 0 || now - last_keepalive_at_ >= kKeepaliveIntervalNs)) {
            send_keepalive(now);
        }
        if (still_current() && status_ == ConnectionStatus::connected) {
            peer_packets_.send_waiting_controls();
        }
        if (still_current() && !held_.empty()) {
            release_held_packets();
        }
        // The reliable transport is polled again while it may hold more, or
        // while what it delivered made us queue frames of our own (a
        // presence answer, a reply from the game's handler), so that those
        // leave in this poll. A poll that found the socket empty and queued
        // nothing is not repeated: it would only be told so again.
        const int64_t drain_started = clock_();
        for (;;) {
            const uint64_t queued_before = reliable_frames_queued_;
            // The loop stops when drain reports no frames, a failure or a changed connection. It
            // also stops when the transport read everything and no reliable frame was queued
            // during the pass, or once kReliableDrainBudgetNs has passed since drain_started.
            if (!still_current() || status_ != ConnectionStatus::connected || !drain(*tcp_, true) || !still_current()) {
                break;
            }
            if ((tcp_->read_all_waiting() && reliable_frames_queued_ == queued_before) ||
                clock_() - drain_started >= kReliableDrainBudgetNs) {
                break;
            }
        }
        if (still_current() && status_ == ConnectionStatus::connected) {
            // The unreliable transport is drained once per poll, after the reliable one.
            drain(*udp_, false);
        }
    }
    if (still_current() && !departures_.empty()) {
        // Departures are applied only after both transports were read, so packets the departing
        // player sent earlier are delivered first.
        apply_departures();
    }
    // Our marker is replaced by the outer one only if it is still the marker this poll set.
    if (draining_generation_ == generation) {
        draining_generation_ = outer;
    }
    --poll_depth_;
}

void MultiplayerSession::process_room_events() {
    std::vector<hostbridge::HostedRoomEvent> events;
    std::string error;
    // A failing hosted poll ends the connection as a remote disconnection.
    if (!hosted_->poll(events, error)) {
        fail_connection(error.empty() ? kHostedDisconnected : error, true);
        return;
    }
    const uint64_t generation = generation_;
    for (const hostbridge::HostedRoomEvent& event : events) {
        // fail_connection in an earlier event, or a handler it ran, may have ended or replaced the
        // connection, and later events must not act on that.
        if (generation != generation_ || status_ != ConnectionStatus::connected) {
            return;
        }
        switch (event.kind) {
        case hostbridge::HostedRoomEventKind::detached:
            fail_connection(event.reason.empty() ? kHostedDisconnected : event.reason, true);
            return;
        case hostbridge::HostedRoomEventKind::host_transferred:
            fail_connection(kHostChanged, true);
            return;
        case hostbridge::HostedRoomEventKind::player_left:
            // Takes effect once this poll has read what the data plane
            // holds: what the player sent before it left still arrives.
            departures_.push_back(Departure{event.player_id, false, 0});
            break;
        case hostbridge::HostedRoomEventKind::player_joined:
            break;
        }
    }
}

namespace {

// Reliable frames a transport has taken from the server, and those it has
// handed on; they differ only while a simulated link delays them.
uint64_t reliable_frames_taken(const NetworkTransport& transport) {
    const TransportStats stats = transport.stats();
    // Without a simulated link both counts are zero, so apply_departures releases every departure
    // at once.
    return stats.simulated_received != nullptr ? stats.simulated_received->delayed : 0;
}

uint64_t reliable_frames_handed_on(const NetworkTransport& transport) {
    const TransportStats stats = transport.stats();
    return stats.simulated_received != nullptr ? stats.simulated_received->delayed - stats.simulated_received->waiting
                                               : 0;
}

}  // namespace

// On its first pass, each departure records how many reliable frames had been taken. It takes
// effect once the simulated link has handed on that many. Example: taken 10 with 3 still waiting
// gives handed_on 7, so the departure waits until a later poll sees handed_on reach 10.
void MultiplayerSession::apply_departures() {
    // Every reliable frame taken by the time the departure was heard of
    // came before it; a simulated link may still be delaying some of them.
    const uint64_t taken = reliable_frames_taken(*tcp_);
    const uint64_t handed_on = reliable_frames_handed_on(*tcp_);
    std::vector<std::string> departed;
    for (auto departure = departures_.begin(); departure != departures_.end();) {
        if (!departure->marked) {
            departure->marked = true;
            departure->after_frames = taken;
        }
        if (handed_on >= departure->after_frames) {
            departed.push_back(std::move(departure->player_id));
            departure = departures_.erase(departure);
        } else {
            ++departure;
        }
    }
    const uint64_t generation = generation_;
    for (const std::string& player_id : departed) {
        if (generation != generation_ || status_ != ConnectionStatus::connected) {
            return;
        }
        const auto found = slot_by_player_id_.find(player_id);
        // A player id that is no longer in the map (already removed, or never given a slot) is
        // skipped.
        if (found == slot_by_player_id_.end()) {
            continue;
        }
        const int32_t slot = found->second;
        slot_by_player_id_.erase(found);
        player_id_by_slot_.erase(slot);
        slots_in_room_.reset(static_cast<size_t>(slot));
        peer_packets_.forget_peer(slot);
        // Our own slot is removed from the maps, but its removal is not reported as a peer
        // disconnect.
        if (slot != unique_id_) {
            PendingEvent left;
            left.kind = PendingEvent::Kind::peer_disconnected;
            left.peer = slot;
            emit(std::move(left));
        }
    }
}

void MultiplayerSession::send_keepalive(int64_t now) {
    DataPlaneEnvelope keepalive;
    keepalive.flags = kEnvelopeFlagKeepalive;
    keepalive.message_kind = kMessageKindKeepalive;
    keepalive.route_kind = kRouteRoomHost;
    keepalive.source_slot = static_cast<uint8_t>(unique_id_);
    keepalive.payload.assign(kKeepalivePayload, kKeepalivePayload + sizeof kKeepalivePayload - 1);
    std::vector<uint8_t> frame;
    std::string error;
    if (!encode_envelope(keepalive, frame, error)) {
        fail_connection(error, false);
        return;
    }
    // Only a successful send moves last_keepalive_at_, so a keepalive refused for a full queue is
    // tried again at the next poll.
    switch (tcp_->send(frame, error)) {
    case SendStatus::ok:
        last_keepalive_at_ = now;
        return;
    case SendStatus::queue_full:
        return;  // not a failure: the keepalive goes out at a later poll
    case SendStatus::not_connected:
    case SendStatus::too_large:
        fail_connection(error, false);
        return;
    }
}

// Takes apart each frame of a drain where it lies in the transport's
// buffer: only the packet handed to the owner is copied.
class MultiplayerSession::FrameHandler final : public FrameVisitor {
public:
    // The session's generation is captured here, so every visit can tell whether a handler closed
    // or replaced the connection.
    FrameHandler(MultiplayerSession& session, bool reliable)
        : session_(session), reliable_(reliable), generation_(session.generation_) {}

    // Every frame of the batch is handled, even after one of them ended the
    // connection; a close or reconnect from a handler stops it.
    bool visit(const uint8_t* data, size_t size) override {
        // Stops a batch whose connection ended while an earlier frame of it was handled.
        if (generation_ != session_.generation_) {
            return false;
        }
        ++frames;
        EnvelopeHeader envelope;
        size_t payload_offset = 0;
        if (!read_envelope_header(data, size, envelope, payload_offset, envelope_error_)) {
            // Frames whose header cannot be read are counted, and stats reports them under
            // dropped_foreign.
            ++session_.undecodable_;
        } else if (envelope.message_kind != kMessageKindP2p) {
            // not ours to read
        } else if (!session_.in_room(envelope.source_slot)) {
            // A sender outside the room is counted and its frame dropped.
            ++session_.unknown_sender_;
        } else {
            // The payload is passed as a pointer into the transport's buffer together with its
            // length; nothing is copied here.
            session_.peer_packets_.receive(envelope.source_slot, data + payload_offset, size - payload_offset,
                                           reliable_);
        }
        return generation_ == session_.generation_;
    }

    size_t frames = 0;
    std::string error;  // the transport's

private:
    MultiplayerSession& session_;
    std::string envelope_error_;  // why a frame could not be read (it is only counted)
    const bool reliable_;
    const uint64_t generation_;
};

// Returns true only when the transport is alive, delivered at least one frame and the connection
// is unchanged, which is the reliable loop's condition for another pass.
bool MultiplayerSession::drain(NetworkTransport& transport, bool reliable) {
    const uint64_t generation = generation_;
    FrameHandler handler(*this, reliable);
    bool stopped = false;
    const bool alive = transport.poll_each(handler, handler.error, stopped);
    // stopped means the handler halted the batch because the connection changed, so the old
    // connection must not be failed again.
    if (stopped) {
        return false;
    }
    // What arrived before the failure has been handled first.
    if (!alive && generation == generation_) {
        fail_connection(handler.error.empty() ? kDataPlaneDisconnected : handler.error, false);
    }
    return alive && handler.frames != 0 && generation == generation_;
}

// Records the message, closes both transports and the hosted client, and queues or delivers one
// report. Maps, generation and held packets are left for reset_connection.
void MultiplayerSession::fail_connection(const std::string& message, bool remote) {
    last_error_ = message;
    const ConnectionStatus previous = status_;
    status_ = ConnectionStatus::disconnected;
    if (tcp_) {
        tcp_->close();
    }
    if (udp_) {
        udp_->close();
    }
    hosted_->close();
    // A connection the owner never heard of (the host's first announcement
    // failed) ends as a failed attempt.
    PendingEvent event;
    // For example, a failed build_peer_maps leaves previous at connecting with connected_reported_
    // false and remote false, so it reports connection_failed. A detached room event passes remote
    // true and reports server_disconnected.
    event.kind = (previous == ConnectionStatus::connected && connected_reported_) || remote
                     ? PendingEvent::Kind::server_disconnected
                     : PendingEvent::Kind::connection_failed;
    event.message = last_error_;
    emit(std::move(event));
}

// ---- sending ----------------------------------------------------------------

PeerPacketSendContext MultiplayerSession::send_context() const {
    PeerPacketSendContext context;
    // A snapshot of the connection that the sender and check_packet read; room_slots includes our
    // own slot.
    context.connected = status_ == ConnectionStatus::connected && tcp_ && udp_;
    context.own_slot = unique_id_;
    context.room_slots = peer_slots();
    context.frame_max_bytes = descriptor_.tcp.frame_max_bytes;
    context.udp_payload_max_bytes = descriptor_.udp.payload_max_bytes;
    context.session_nonce = peer_packets_.session_nonce();
    return context;
}

SendPacketResult MultiplayerSession::send_packet(int64_t target, const std::vector<uint8_t>& packet,
                                                 int64_t transfer_mode) {
    const SendPacketResult result = send_or_hold(target, packet, transfer_mode);
    // Only queue_full counts as busy. Per-mode traffic counts only accepted packets of modes 0 to
    // 2.
    if (result == SendPacketResult::queue_full) {
        ++send_busy_;
    } else if (result == SendPacketResult::ok && transfer_mode >= 0 && transfer_mode <= 2) {
        ModeTraffic& mode = traffic_[transfer_mode];
        ++mode.packets_sent;
        mode.bytes_sent += packet.size();
    }
    return result;
}

SendPacketResult MultiplayerSession::send_or_hold(int64_t target, const std::vector<uint8_t>& packet,
                                                  int64_t transfer_mode) {
    // Until the session nonce is known, packets are held rather than sent.
    if (send_context().connected && peer_packets_.session_nonce() == 0) {
        // Sent with nonce 0, every receiver would drop it.
        return hold_packet(target, packet, transfer_mode);
    }
    // A reliable packet must not overtake our queued control packets or earlier held packets, so
    // those are released first.
    if (send_context().connected && transfer_mode == kTransferReliable &&
        (peer_packets_.controls_waiting() || !held_.empty())) {
        // Reliable packets leave in the order they were given, behind our
        // own control packets.
        release_held_packets();
        if (peer_packets_.controls_waiting() || !held_.empty()) {
            // If they are still blocked, a valid packet gets queue_full so the caller can retry,
            // and an invalid one still gets invalid_parameter. It is not held.
            return PeerPacketSender::check_packet(send_context(), target, packet.size(), transfer_mode) ==
                           SendPacketResult::ok
                       ? SendPacketResult::queue_full
                       : SendPacketResult::invalid_parameter;
        }
        if (status_ != ConnectionStatus::connected) {
            return SendPacketResult::connection_error;  // releasing them failed the connection
        }
    }
    return sender_.send_packet(send_context(), target, packet, transfer_mode, *this);
}

SendPacketResult MultiplayerSession::hold_packet(int64_t target, const std::vector<uint8_t>& packet,
                                                 int64_t transfer_mode) {
    // The packet is validated against the current room before it is held, so a bad target is
    // refused now rather than at release.
    if (PeerPacketSender::check_packet(send_context(), target, packet.size(), transfer_mode) != SendPacketResult::ok) {
        return SendPacketResult::invalid_parameter;
    }
    if (transfer_mode != kTransferReliable) {
        ++held_counters_.unreliable_dropped;  // unreliable traffic may be lost anyway
        return SendPacketResult::ok;
    }
    // The limit is written as kMaxHeldBytes - held_bytes_ so the sum never overflows. held_bytes_
    // stays at or below kMaxHeldBytes, because each addition has passed this check.
    if (held_.size() >= kMaxHeldPackets || packet.size() > kMaxHeldBytes - held_bytes_) {
        ++held_counters_.reliable_refused;
        return SendPacketResult::queue_full;
    }
    held_.push_back(HeldPacket{target, packet});
    held_bytes_ += packet.size();
    ++held_counters_.reliable_held;
    return SendPacketResult::ok;
}

void MultiplayerSession::release_held_packets() {
    // Our presence leaves before what the game sent while waiting for it.
    peer_packets_.send_waiting_controls();
    // While control packets are still queued, held packets wait behind them to keep the order.
    if (peer_packets_.controls_waiting()) {
        return;
    }
    // The loop stops when the queue empties, the connection drops or the nonce is gone.
    while (!held_.empty() && status_ == ConnectionStatus::connected && peer_packets_.session_nonce() != 0) {
        const uint64_t generation = generation_;
        const SendPacketResult result =
            sender_.send_packet(send_context(), held_.front().target, held_.front().packet, kTransferReliable, *this);
        if (generation != generation_ || result == SendPacketResult::queue_full) {
            return;  // closed meanwhile, or the queue is full: the rest waits for a later poll
        }
        if (result == SendPacketResult::invalid_parameter) {
            ++held_counters_.released_invalid;  // its target left the room meanwhile
        }
        // A packet refused as invalid is removed too, so one stale target does not block the
        // packets behind it.
        held_bytes_ -= held_.front().packet.size();
        held_.pop_front();
    }
}

// Held packets go out as soon as the nonce arrives, without waiting for the next poll.
void MultiplayerSession::session_nonce_learned() { release_held_packets(); }

void MultiplayerSession::peer_ready(int32_t slot) {
    PendingEvent event;
    event.kind = PendingEvent::Kind::peer_ready;
    event.peer = slot;
    emit(std::move(event));
}

SendStatus MultiplayerSession::send_reliably(const std::vector<uint8_t>& frame, std::string& error) {
    if (!tcp_) {
        error = kDataPlaneDisconnected;
        return SendStatus::not_connected;
    }
    const SendStatus status = tcp_->send(frame, error);
    if (status == SendStatus::ok) {
        // poll's reliable drain loop compares this count before and after a pass to decide whether
        // frames of our own were queued.
        ++reliable_frames_queued_;
    }
    return status;
}

QueueRoom MultiplayerSession::reliable_queue_room(size_t frames, uint64_t bytes) const {
    // Without a reliable transport it reports room now, and the send itself then fails with
    // not_connected.
    return tcp_ ? tcp_->queue_room(frames, bytes) : QueueRoom::now;
}

SendStatus MultiplayerSession::send_unreliably(const std::vector<uint8_t>& frame, std::string& error) {
    if (!udp_) {
        error = kDataPlaneDisconnected;
        return SendStatus::not_connected;
    }
    return udp_->send(frame, error);
}

// Counts the packet for modes 0 to 2 and hands it to emit, which either calls the handler or
// queues it.
void MultiplayerSession::deliver(std::vector<uint8_t> packet, int32_t sender_slot, uint8_t transfer_mode) {
    if (transfer_mode <= 2) {
        ModeTraffic& mode = traffic_[transfer_mode];
        ++mode.packets_received;
        mode.bytes_received += packet.size();
    }
    PendingEvent event;
    event.kind = PendingEvent::Kind::packet;
    event.packet = std::move(packet);
    event.peer = sender_slot;
    event.transfer_mode = transfer_mode;
    emit(std::move(event));
}

void MultiplayerSession::deliver_view(const uint8_t* data, size_t size, int32_t sender_slot, uint8_t transfer_mode) {
    // Outside a poll the packet waits as an event of its own, which needs
    // its own bytes.
    if (poll_depth_ == 0) {
        // The queued event outlives the transport's buffer, so the bytes are copied into a vector
        // first.
        deliver(std::vector<uint8_t>(data, data + size), sender_slot, transfer_mode);
        return;
    }
    // Inside a poll the view goes straight to the handler, counted the same way deliver counts.
    if (transfer_mode <= 2) {
        ModeTraffic& mode = traffic_[transfer_mode];
        ++mode.packets_received;
        mode.bytes_received += size;
    }
    events_.packet_view_received(data, size, sender_slot, transfer_mode);
}

void MultiplayerSession::end_connection(const std::string& message, bool remote) { fail_connection(message, remote); }

// ---- simulation and statistics ----------------------------------------------

MultiplayerResult MultiplayerSession::set_network_simulation(const std::vector<NetworkSimulationEntry>& entries) {
    std::string error;
    // Only simulation_ changes; start_worker copies it for the next connection, so the current
    // link is unaffected.
    if (!read_network_simulation(entries, simulation_, error)) {
        last_error_ = error;
        return MultiplayerResult::invalid_parameter;
    }
    return MultiplayerResult::ok;
}

void MultiplayerSession::wrap_for_simulation(std::unique_ptr<NetworkTransport>& tcp,
                                             std::unique_ptr<NetworkTransport>& udp) const {
    if (!simulation_in_use_.active()) {
        return;
    }
    // Both transports are wrapped with the same settings and the shared clock; the flag differs
    // between the reliable and the unreliable one.
    tcp = std::make_unique<ConditionedTransport>(std::move(tcp), simulation_in_use_, true, clock_);
    udp = std::make_unique<ConditionedTransport>(std::move(udp), simulation_in_use_, false, clock_);
}

namespace {

void add_counters(LinkSimulationCounters& sum, const LinkSimulationCounters* part) {
    // A null part means that side has no simulated link and adds nothing.
    if (part == nullptr) {
        return;
    }
    sum.lost += part->lost;
    sum.duplicated += part->duplicated;
    sum.reordered += part->reordered;
    sum.delayed += part->delayed;
    sum.waiting += part->waiting;
}

}  // namespace

uint64_t MultiplayerSession::before_announcement_total() const {
    const EarlyPacketCounters& early = peer_packets_.early_counters();
    // Sums drops made before the announcement: early drops inside peer_packets_, and unreliable
    // sends discarded while waiting for the nonce.
    return early.unreliable_dropped + early.reliable_dropped + held_counters_.unreliable_dropped;
}

TransportPart MultiplayerSession::transport_part() const {
    if (!tcp_ || !udp_) {
        // With no live transports, the snapshot taken by keep_transport_part at the last close is
        // reported.
        return last_transport_part_;
    }
    TransportPart part;
    const TransportStats tcp = tcp_->stats();
    const TransportStats udp = udp_->stats();
    part.tcp_send_queue = tcp.send_queue_depth;
    part.udp_send_queue = udp.send_queue_depth;
    part.relay_round_trip_us = tcp.round_trip_us;
    part.dropped_foreign = tcp.foreign_dropped + udp.foreign_dropped;
    add_counters(part.simulated_sent, tcp.simulated_sent);
    add_counters(part.simulated_sent, udp.simulated_sent);
    add_counters(part.simulated_received, tcp.simulated_received);
    add_counters(part.simulated_received, udp.simulated_received);
    return part;
}

// Taken before the transports go: nothing waits to be sent any more.
void MultiplayerSession::keep_transport_part() {
    if (!tcp_ || !udp_) {
        return;
    }
    // Queue depths and waiting counts are zeroed because the transports are leaving, and nothing
    // of theirs will wait in this session any more.
    last_transport_part_ = transport_part();
    last_transport_part_.tcp_send_queue = 0;
    last_transport_part_.udp_send_queue = 0;
    last_transport_part_.simulated_sent.waiting = 0;
    last_transport_part_.simulated_received.waiting = 0;
}

MultiplayerStats MultiplayerSession::stats() const {
    MultiplayerStats stats;
    for (size_t mode = 0; mode < 3; ++mode) {
        stats.modes[mode] = traffic_[mode];
    }
    stats.dropped_send_busy = send_busy_;
    // Counters of peer_packets_ are reported relative to the bases start_worker recorded, so they
    // cover the current connection only.
    stats.dropped_out_of_order = peer_packets_.drop_counters().out_of_order - out_of_order_base_;
    stats.dropped_reassembly = peer_packets_.reassembly().dropped_messages() - reassembly_base_;
    stats.dropped_unknown_sender = unknown_sender_;
    stats.dropped_before_announcement = before_announcement_total() - before_announcement_base_;
    stats.dropped_foreign = undecodable_;
    stats.reassemblies_in_progress = peer_packets_.reassembly().partial_count();
    const TransportPart part = transport_part();
    stats.tcp_send_queue = part.tcp_send_queue;
    stats.udp_send_queue = part.udp_send_queue;
    stats.relay_round_trip_us = part.relay_round_trip_us;
    // dropped_foreign adds the transports' foreign drops to the frames this session could not
    // decode.
    stats.dropped_foreign += part.dropped_foreign;
    stats.simulated_sent = part.simulated_sent;
    stats.simulated_received = part.simulated_received;
    stats.simulated = simulation_in_use_.active();
    return stats;
}

// ---- reports ----------------------------------------------------------------

void MultiplayerSession::emit(PendingEvent event) {
    // Outside any poll the event waits in pending_events_, so handlers are only ever called from
    // inside poll.
    if (poll_depth_ == 0) {
        pending_events_.push_back(std::move(event));
        return;
    }
    switch (event.kind) {
    case PendingEvent::Kind::connected:
        events_.connected(event.peer, event.peer_ids);
        break;
    case PendingEvent::Kind::packet:
        events_.packet_received(std::move(event.packet), event.peer, event.transfer_mode);
        break;
    case PendingEvent::Kind::peer_ready:
        events_.peer_ready(event.peer);
        break;
    case PendingEvent::Kind::peer_disconnected:
        events_.peer_disconnected(event.peer);
        break;
    case PendingEvent::Kind::connection_failed:
        events_.connection_failed(event.message);
        break;
    case PendingEvent::Kind::server_disconnected:
        events_.server_disconnected(event.message);
        break;
    }
}

void MultiplayerSession::flush_pending_events() {
    std::vector<PendingEvent> ready;
    // Swapping first means the loop walks a vector that no handler can modify.
    ready.swap(pending_events_);
    for (PendingEvent& event : ready) {
        emit(std::move(event));
    }
}

// ---- closing ----------------------------------------------------------------

void MultiplayerSession::close() {
    // Set first, so a worker still running gives up at its next check and stores the closed
    // result.
    close_requested_.store(true);
    // The snapshot is taken while tcp_ and udp_ still exist, because they are moved out below.
    keep_transport_part();
    if (connect_worker_.joinable()) {
        // Make the worker's blocking step end now rather than at its deadline.
        hosted_->cancel();
        connect_cancel_.raise();
        connect_worker_.join();
    }
    // What the game sent last still leaves: the transports linger on the
    // closer's thread, and the bridge hears that we left only once they are
    // through, so that the room has our last frames before the news.
    std::vector<std::unique_ptr<NetworkTransport>> lingering;
    lingering.push_back(std::move(tcp_));
    lingering.push_back(std::move(udp_));
    closer_.close_later(std::move(lingering), hosted_->close_later(), close_linger_ns_);
    {
        std::lock_guard<std::mutex> lock(worker_mutex_);
        // Transports the worker stored but poll never collected are closed and dropped here
        // instead of lingering.
        if (pending_tcp_) {
            pending_tcp_->close();
        }
        if (pending_udp_) {
            pending_udp_->close();
        }
        pending_tcp_.reset();
        pending_udp_.reset();
    }
    tcp_.reset();
    udp_.reset();
    reset_connection();
}

void MultiplayerSession::reset_connection() {
    // Raising the generation makes every saved copy stale, so drains, release loops and report
    // loops of the old connection stop at their next check.
    ++generation_;
    slot_by_player_id_.clear();
    player_id_by_slot_.clear();
    slots_in_room_.reset();
    peer_packets_.reset();
    unique_id_ = 0;
    status_ = ConnectionStatus::disconnected;
    room_events_enabled_ = false;
    hosted_mode_ = false;
    last_keepalive_at_ = 0;
    connected_reported_ = false;
    departures_.clear();
    held_.clear();
    held_bytes_ = 0;
}

}  // namespace zeq::network
