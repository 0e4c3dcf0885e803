/*
 * Adapts a MultiplayerSession to the engine's networking-extension peer interface. _init fills and
 * binds an interface table whose static entries cast `user` back to this object and read or set
 * its fields. The engine calls poll, which runs the session's poll inside a deferred-delete guard;
 * the session reports back through the MultiplayerEvents overrides, which queue received packets
 * and tell the engine of a peer only once it is ready. announced_ records who the engine knows,
 * departing_ holds departures until queued packets are taken, and connecting or closing clears the
 * queue and both sets.
 */
#include "godot3_adapter/engine/zeq_multiplayer_peer.h"

#include <algorithm>
#include <new>
#include <utility>

#include "adapter/engine_errors.h"
#include "gdnative/class_registry.h"
#include "gdnative/engine_calls.h"
#include "gdnative/engine_variant.h"
#include "godot3_adapter/engine/multiplayer_contexts.h"
#include "godot3_adapter/engine/multiplayer_simulation.h"
#include "network/slot_metadata.h"

namespace zeq::godot3_adapter {
namespace {

using gdnative::Dictionary;
using gdnative::String;
using gdnative::Variant;

ZEQMultiplayerPeer* self_of(void* user) { return static_cast<ZEQMultiplayerPeer*>(user); }
const ZEQMultiplayerPeer* self_of(const void* user) { return static_cast<const ZEQMultiplayerPeer*>(user); }

}  // namespace

void ZEQMultiplayerPeer::register_class() {
    // Without the networking extension the class is not registered at all, so scripts cannot
    // create it.
    if (gdnative::engine().net == nullptr) {
        return;  // nothing could drive it
    }
    gdnative::ClassRegistration<ZEQMultiplayerPeer> c(kClassName, kBaseClassName);
    c.method("connect_from_bootstrap", &ZEQMultiplayerPeer::connect_from_bootstrap);
    c.method("connect_from_test_context", &ZEQMultiplayerPeer::connect_from_test_context);
    c.method("close", &ZEQMultiplayerPeer::close);
    c.method("get_last_error", &ZEQMultiplayerPeer::get_last_error);
    c.method("set_network_simulation", &ZEQMultiplayerPeer::set_network_simulation);
    c.method("get_network_simulation", &ZEQMultiplayerPeer::get_network_simulation);
    c.method("get_stats", &ZEQMultiplayerPeer::get_stats);
    // The signals (peer_connected, peer_disconnected, server_disconnected,
    // connection_succeeded, connection_failed) belong to the engine class
    // NetworkedMultiplayerPeer; declaring them again would list each twice.
}

void ZEQMultiplayerPeer::_init() {
    // With nothrow, a failed allocation leaves session_ null rather than throwing; the script
    // methods then answer a connection error or empty values, and the entries that reach the
    // session check for null.
    session_.reset(new (std::nothrow) network::MultiplayerSession(*this));
    if (session_) {
        // Applied at creation, so the environment's settings are in place before the first
        // connect.
        apply_environment_simulation(*session_);
    }

    interface_.version.major = GODOT_NET_API_MAJOR;
    interface_.version.minor = GODOT_NET_API_MINOR;
    // The engine hands this back as the first argument of every entry.
    interface_.data = reinterpret_cast<godot_object*>(this);
    interface_.get_packet = &ZEQMultiplayerPeer::get_packet;
    interface_.put_packet = &ZEQMultiplayerPeer::put_packet;
    interface_.get_available_packet_count = &ZEQMultiplayerPeer::get_available_packet_count;
    interface_.get_max_packet_size = &ZEQMultiplayerPeer::get_max_packet_size;
    interface_.set_transfer_mode = &ZEQMultiplayerPeer::set_transfer_mode;
    interface_.get_transfer_mode = &ZEQMultiplayerPeer::get_transfer_mode;
    interface_.set_target_peer = &ZEQMultiplayerPeer::set_target_peer;
    interface_.get_packet_peer = &ZEQMultiplayerPeer::get_packet_peer;
    interface_.is_server = &ZEQMultiplayerPeer::is_server;
    interface_.poll = &ZEQMultiplayerPeer::poll;
    interface_.get_unique_id = &ZEQMultiplayerPeer::get_unique_id;
    interface_.set_refuse_new_connections = &ZEQMultiplayerPeer::set_refuse_new_connections;
    interface_.is_refusing_new_connections = &ZEQMultiplayerPeer::is_refusing_new_connections;
    interface_.get_connection_status = &ZEQMultiplayerPeer::get_connection_status;
    interface_.next = nullptr;

    const gdnative::EngineApi& api = gdnative::engine();
    // The table is handed over only when there is an owner to bind it to; without one the engine
    // never calls these entries.
    if (api.net != nullptr && owner != nullptr) {
        api.net->godot_net_bind_multiplayer_peer(owner, &interface_);
    }
}

void ZEQMultiplayerPeer::destroy(ZEQMultiplayerPeer* self) {
    // True when the engine frees the object from a signal handler inside poll_session. Clearing
    // owner makes can_emit false, so no further signal reaches the engine object, and closing the
    // session stops traffic while the stack unwinds.
    if (self->deferred_delete_.postpone_while_emitting()) {
        // Freed from a handler: stop everything now, delete once poll() returns.
        self->owner = nullptr;
        if (self->session_) {
            self->session_->close();
        }
        self->received_.clear();
        return;
    }
    delete self;  // the session's destructor closes it and joins its worker
}

// ---- script methods -----------------------------------------------------------

int64_t ZEQMultiplayerPeer::connect_from_bootstrap(const Dictionary& context) {
    if (!session_) {
        return adapter::kEngineErrConnectionError;
    }
    const network::MultiplayerResult result = connect_session_from_bootstrap(*session_, context);
    if (result == network::MultiplayerResult::ok) {
        forget_peers();  // nothing of an earlier connection is handed out
        warn_if_simulating(*session_, "ZEQMultiplayerPeer::connect_from_bootstrap");
    }
    return adapter::engine_error(result);
}

int64_t ZEQMultiplayerPeer::connect_from_test_context(const Dictionary& context) {
    if (!session_) {
        return adapter::kEngineErrConnectionError;
    }
    const network::MultiplayerResult result = connect_session_from_test_context(*session_, context);
    if (result == network::MultiplayerResult::ok) {
        forget_peers();
        warn_if_simulating(*session_, "ZEQMultiplayerPeer::connect_from_test_context");
    }
    return adapter::engine_error(result);
}

// close emits no signals: announced peers are simply forgotten, so a later connect starts with no
// peer known and no stale packet queued.
void ZEQMultiplayerPeer::close() {
    if (session_) {
        session_->close();
    }
    forget_peers();
}

void ZEQMultiplayerPeer::forget_peers() {
    received_.clear();
    announced_.reset();
    departing_.reset();
}

void ZEQMultiplayerPeer::emit_departures() {
    // Walks slots 1 to kMaxSlot and stops as soon as departing_ is empty. Each peer leaves both
    // sets before its signal. Example: departing {3, 5} emits peer_disconnected(3), then (5), and
    // the loop ends after 5.
    for (int32_t peer_id = 1; peer_id <= network::kMaxSlot && departing_.any(); ++peer_id) {
        if (departing_.test(static_cast<size_t>(peer_id))) {
            departing_.reset(static_cast<size_t>(peer_id));
            announced_.reset(static_cast<size_t>(peer_id));
            emit("peer_disconnected", peer_id);
        }
    }
}

bool ZEQMultiplayerPeer::engine_connected() const {
    if (!session_ || session_->connection_status() != static_cast<int64_t>(network::ConnectionStatus::connected)) {
        return false;
    }
    return session_->unique_id() == network::kHostSlot || announced_.test(network::kHostSlot);
}

String ZEQMultiplayerPeer::get_last_error() { return session_ ? String(session_->last_error()) : String(); }

int64_t ZEQMultiplayerPeer::set_network_simulation(const gdnative::Dictionary& settings) {
    return session_ ? set_session_simulation(*session_, settings) : adapter::kEngineErrConnectionError;
}

gdnative::Dictionary ZEQMultiplayerPeer::get_network_simulation() {
    return session_ ? session_simulation(*session_) : gdnative::Dictionary();
}

gdnative::Dictionary ZEQMultiplayerPeer::get_stats() {
    if (!session_) {
        return gdnative::Dictionary();
    }
    // The engine-side drops of both kinds are summed and reported alongside the session's own
    // statistics.
    return session_stats(*session_, received_.dropped_reliable() + received_.dropped_unreliable());
}

// ---- the engine's interface -------------------------------------------------------

godot_error ZEQMultiplayerPeer::get_packet(void* user, const uint8_t** buffer, int* size) {
    ZEQMultiplayerPeer* self = self_of(user);
    if (buffer == nullptr || size == nullptr) {
        return GODOT_ERR_INVALID_PARAMETER;
    }
    // pop moves the packet into current_, and the returned pointer points into current_.bytes, so
    // it stays valid only until the next get_packet overwrites it.
    if (!self->received_.pop(self->current_)) {
        *buffer = nullptr;
        *size = 0;
        return GODOT_ERR_UNAVAILABLE;
    }
    *buffer = self->current_.bytes.data();
    *size = static_cast<int>(self->current_.bytes.size());
    return GODOT_OK;
}

godot_error ZEQMultiplayerPeer::put_packet(void* user, const uint8_t* data, int size) {
    ZEQMultiplayerPeer* self = self_of(user);
    if (!self->session_) {
        return GODOT_ERR_CONNECTION_ERROR;
    }
    // A negative size, or null data with a positive size, is rejected; null data with size 0
    // builds an empty vector and is sent as an empty packet.
    if (size < 0 || (data == nullptr && size > 0)) {
        return GODOT_ERR_INVALID_PARAMETER;
    }
    // The bytes are copied and sent to whichever target and transfer mode the engine last set; the
    // session's result is mapped to the engine's error number.
    const std::vector<uint8_t> packet(data, data + size);
    return static_cast<godot_error>(
        adapter::engine_error(self->session_->send_packet(self->target_peer_, packet, self->transfer_mode_)));
}

godot_int ZEQMultiplayerPeer::get_available_packet_count(const void* user) {
    return static_cast<godot_int>(self_of(user)->received_.size());
}

godot_int ZEQMultiplayerPeer::get_max_packet_size(const void*) { return kMaxPacketSize; }

void ZEQMultiplayerPeer::set_transfer_mode(void* user, godot_int mode) { self_of(user)->transfer_mode_ = mode; }

godot_int ZEQMultiplayerPeer::get_transfer_mode(const void* user) {
    return static_cast<godot_int>(self_of(user)->transfer_mode_);
}

// 0 is everyone, 1 the host, a negative id everyone but that peer.
void ZEQMultiplayerPeer::set_target_peer(void* user, godot_int target) { self_of(user)->target_peer_ = target; }

// The sender of the packet the next get_packet hands out.
godot_int ZEQMultiplayerPeer::get_packet_peer(const void* user) {
    const ZEQMultiplayerPeer* self = self_of(user);
    // 0 when nothing is queued.
    return self->received_.empty() ? 0 : self->received_.front().sender;
}

godot_bool ZEQMultiplayerPeer::is_server(const void* user) {
    const ZEQMultiplayerPeer* self = self_of(user);
    // Only slot kHostSlot is the server; without a session this is false.
    return self->session_ && self->session_->unique_id() == network::kHostSlot;
}

void ZEQMultiplayerPeer::poll(void* user) { self_of(user)->poll_session(); }

int32_t ZEQMultiplayerPeer::get_unique_id(const void* user) {
    const ZEQMultiplayerPeer* self = self_of(user);
    return self->session_ ? self->session_->unique_id() : 0;
}

// The room's players are fixed when it starts; there are no connections to refuse.
void ZEQMultiplayerPeer::set_refuse_new_connections(void* user, godot_bool refuse) {
    // Only stored for is_refusing_new_connections to read back; the session is never told.
    self_of(user)->refuse_new_connections_ = refuse;
}

godot_bool ZEQMultiplayerPeer::is_refusing_new_connections(const void* user) {
    return self_of(user)->refuse_new_connections_;
}

godot_int ZEQMultiplayerPeer::get_connection_status(const void* user) {
    const ZEQMultiplayerPeer* self = self_of(user);
    if (!self->session_) {
        return 0;
    }
    const int64_t status = self->session_->connection_status();
    // A session that is up is reported as still connecting until engine_connected agrees. Example:
    // a client with unique id 3 whose host is not yet announced reads connecting; after
    // peer_ready(kHostSlot) it reads connected.
    if (status == static_cast<int64_t>(network::ConnectionStatus::connected) && !self->engine_connected()) {
        return static_cast<godot_int>(network::ConnectionStatus::connecting);
    }
    return static_cast<godot_int>(status);
}

void ZEQMultiplayerPeer::poll_session() {
    // Once the object has been freed from a handler, nothing is polled again.
    if (!session_ || deferred_delete_.freed()) {
        return;
    }
    deferred_delete_.emitting(this, [this] {
        // The engine has taken what the last poll brought.
        emit_departures();
        // A peer_disconnected handler above may have freed the object, so the session is polled
        // only if that did not happen.
        if (session_ && !deferred_delete_.freed()) {
            session_->poll();
        }
    });
}

// ---- the session's reports ----------------------------------------------------------

void ZEQMultiplayerPeer::emit(const char* signal, int32_t peer_id) {
    // Suppressed once the object is freed or destroy has cleared owner.
    if (can_emit()) {
        gdnative::emit_signal(owner, signal, {Variant::from_int(peer_id)});
    }
}

void ZEQMultiplayerPeer::emit(const char* signal) {
    if (can_emit()) {
        gdnative::emit_signal(owner, signal, {});
    }
}

// The room being up says nothing yet about its players: each one is
// announced to the engine once it is ready for our data (peer_ready), so
// that an rpc from a peer_connected or connected_to_server handler arrives.
// A client is connected once the host is ready; the host needs nobody.
void ZEQMultiplayerPeer::connected(int32_t, const std::vector<int32_t>&) {}

void ZEQMultiplayerPeer::peer_ready(int32_t peer_id) {
    // A peer that left with packets still queued and is now ready again: all pending departures
    // are flushed first, so the engine hears the old disconnect before the new connect, and
    // announced_ is cleared for it so the check below lets it through.
    if (peer_id >= 1 && peer_id <= network::kMaxSlot && departing_.test(static_cast<size_t>(peer_id))) {
        emit_departures();  // a player back in the room left first
    }
    // Out-of-range ids and repeat reports are ignored, so each peer gets one peer_connected per
    // connection.
    if (peer_id < 1 || peer_id > network::kMaxSlot || announced_.test(static_cast<size_t>(peer_id))) {
        return;
    }
    announced_.set(static_cast<size_t>(peer_id));
    emit("peer_connected", peer_id);
    // Only a client hearing that the host is ready gets connection_succeeded; announced_ is set
    // above, so engine_connected holds whenever the session is connected. Example: client id 2
    // receives peer_ready(1) and emits peer_connected(1), then connection_succeeded.
    if (peer_id == network::kHostSlot && session_ && session_->unique_id() != network::kHostSlot &&
        engine_connected()) {
        emit("connection_succeeded");
    }
}

void ZEQMultiplayerPeer::packet_received(std::vector<uint8_t> packet, int32_t sender_peer, int32_t transfer_mode) {
    // Packets arriving after the object was freed are discarded.
    if (deferred_delete_.freed()) {
        return;
    }
    const adapter::PushOutcome outcome =
        received_.push(adapter::ReceivedPacket{std::move(packet), sender_peer, transfer_mode});
    // Only a refused reliable packet warns, once per packet; a refused unreliable one is dropped
    // silently.
    if (outcome == adapter::PushOutcome::refused && adapter::is_reliable_mode(transfer_mode)) {
        const adapter::PacketQueueLimits& limits = received_.limits();
        // The byte limit is printed in whole MiB with integer division, so a limit of 1.5 MiB
        // prints as 1.
        const std::string text = "ZEQMultiplayerPeer: the received-packet queue is full (" +
                                 std::to_string(limits.max_packets) + " packets or " +
                                 std::to_string(limits.max_bytes / (1024 * 1024)) +
                                 " MiB); a reliable packet from peer " + std::to_string(sender_peer) + " was dropped";
        gdnative::print_engine_warning(text.c_str(), "ZEQMultiplayerPeer::packet_received");
    }
}

// Only peers the engine was told of are taken back, and only once the
// engine has had the packets that came before.
void ZEQMultiplayerPeer::peer_disconnected(int32_t peer_id) {
    // Peers never announced to the engine produce no signal.
    if (peer_id < 1 || peer_id > network::kMaxSlot || !announced_.test(static_cast<size_t>(peer_id))) {
        return;
    }
    // Any queued packet, from whichever sender, defers the signal; emit_departures sends it at the
    // start of the next poll.
    if (!received_.empty()) {
        departing_.set(static_cast<size_t>(peer_id));
        return;
    }
    announced_.reset(static_cast<size_t>(peer_id));
    emit("peer_disconnected", peer_id);
}

// The reason stays readable through get_last_error(); the engine's signals carry none.
void ZEQMultiplayerPeer::connection_failed(const std::string&) {
    // Queued packets stay; only the peer sets are cleared.
    announced_.reset();
    departing_.reset();
    emit("connection_failed");
}

// A client that ends before the host was ready for it never connected, as
// far as the engine knows: that is a failed attempt.
void ZEQMultiplayerPeer::server_disconnected(const std::string&) {
    // The same test as engine_connected without the status check: the host always counts as
    // connected. Example: a client with id 4 whose host never became ready emits
    // connection_failed.
    const bool was_connected =
        session_ && (session_->unique_id() == network::kHostSlot || announced_.test(network::kHostSlot));
    announced_.reset();
    departing_.reset();
    emit(was_connected ? "server_disconnected" : "connection_failed");
}

}  // namespace zeq::godot3_adapter
