/*
 * Exposes a multiplayer session to Godot scripts as a RefCounted extension class. register_class
 * declares the script methods and signals, and _init creates the session. Each script method
 * forwards to that session, or returns a connection error, zero or an empty value when the session
 * could not be allocated. The session reports back through the private MultiplayerEvents
 * overrides, which turn each report into a signal on the owning engine object. Deletion is
 * coordinated with poll(): when the object is freed from inside a handler, destroy closes the
 * session and leaves the delete to the deferred-delete guard.
 */
#include "godot4_adapter/zeq_multiplayer_transport.h"

#include <new>
#include <utility>

#include "adapter/engine_errors.h"
#include "gdextension/class_registry.h"
#include "gdextension/engine_calls.h"
#include "godot4_adapter/multiplayer_scripting.h"

namespace zeq::godot4_adapter {
namespace {

using gdextension::Dictionary;
using gdextension::String;
using gdextension::Variant;

constexpr GDExtensionVariantType kInt = GDEXTENSION_VARIANT_TYPE_INT;
constexpr GDExtensionVariantType kString = GDEXTENSION_VARIANT_TYPE_STRING;

}  // namespace

void ZEQMultiplayerTransport::register_class() {
    // Method names given here are the names scripts call, and each brace list gives the
    // script-visible parameter names in the C++ parameter order.
    gdextension::ClassRegistration<ZEQMultiplayerTransport> c(kClassName, kBaseClassName);
    c.method("connect_from_bootstrap", &ZEQMultiplayerTransport::connect_from_bootstrap, {"context"});
    c.method("connect_from_test_context", &ZEQMultiplayerTransport::connect_from_test_context, {"context"});
    c.method("send_packet", &ZEQMultiplayerTransport::send_packet, {"target_peer", "packet", "transfer_mode"});
    c.method("poll", &ZEQMultiplayerTransport::poll);
    c.method("close", &ZEQMultiplayerTransport::close);
    c.method("get_connection_status", &ZEQMultiplayerTransport::get_connection_status);
    c.method("get_unique_id", &ZEQMultiplayerTransport::get_unique_id);
    c.method("get_last_error", &ZEQMultiplayerTransport::get_last_error);
    c.method("set_network_simulation", &ZEQMultiplayerTransport::set_network_simulation, {"settings"});
    c.method("get_network_simulation", &ZEQMultiplayerTransport::get_network_simulation);
    c.method("get_stats", &ZEQMultiplayerTransport::get_stats);
    // The argument types must match what connected() below builds: an int from from_int and a
    // PackedInt32Array from from_int32s.
    c.signal("connected", {{"unique_id", kInt}, {"peer_ids", GDEXTENSION_VARIANT_TYPE_PACKED_INT32_ARRAY}});
    c.signal("packet_received",
             {{"packet", GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY}, {"sender_peer", kInt}, {"transfer_mode", kInt}});
    // Declared as the Godot 3 edition declares it; the set of peers is fixed
    // when the connection completes, so it is never emitted.
    c.signal("peer_connected", {{"peer_id", kInt}});
    c.signal("peer_disconnected", {{"peer_id", kInt}});
    c.signal("connection_failed", {{"message", kString}});
    c.signal("server_disconnected", {{"message", kString}});
}

void ZEQMultiplayerTransport::_init() {
    // With nothrow new, a failed allocation leaves session_ null instead of throwing out of the
    // engine callback, and every method below checks for that.
    session_.reset(new (std::nothrow) network::MultiplayerSession(*this));
    if (session_) {
        // Simulation settings are applied once, at creation, before any connect call can reach the
        // session.
        apply_environment_simulation(*session_);
    }
}

void ZEQMultiplayerTransport::destroy(ZEQMultiplayerTransport* self) {
    // True when a signal handler running inside poll() has dropped the last reference; the guard
    // then performs the delete itself after poll() returns.
    if (self->deferred_delete_.postpone_while_emitting()) {
        // Freed from a handler: stop everything now, delete once poll() returns.
        self->owner = nullptr;
        if (self->session_) {
            self->session_->close();
        }
        return;
    }
    delete self;  // the session's destructor closes it and joins its worker
}

int64_t ZEQMultiplayerTransport::connect_from_bootstrap(const Dictionary& context) {
    if (!session_) {
        return adapter::kEngineErrConnectionError;
    }
    // The session result is mapped to an engine error code by engine_error; the simulation warning
    // is only given after a connect that succeeded.
    const auto result = connect_session_from_bootstrap(*session_, context);
    if (result == network::MultiplayerResult::ok) {
        warn_if_simulating(*session_, "ZEQMultiplayerTransport::connect_from_bootstrap");
    }
    return adapter::engine_error(result);
}

int64_t ZEQMultiplayerTransport::connect_from_test_context(const Dictionary& context) {
    if (!session_) {
        return adapter::kEngineErrConnectionError;
    }
    const auto result = connect_session_from_test_context(*session_, context);
    if (result == network::MultiplayerResult::ok) {
        warn_if_simulating(*session_, "ZEQMultiplayerTransport::connect_from_test_context");
    }
    return adapter::engine_error(result);
}

int64_t ZEQMultiplayerTransport::send_packet(int64_t target_peer, const gdextension::PackedByteArray& packet,
                                             int64_t transfer_mode) {
    if (!session_) {
        return adapter::kEngineErrConnectionError;
    }
    // The packet is converted to a std::vector for the session; target_peer and transfer_mode go
    // through unchanged.
    return adapter::engine_error(session_->send_packet(target_peer, packet.to_vector(), transfer_mode));
}

void ZEQMultiplayerTransport::poll() {
    // Once the guard records the object as freed, further polls do nothing, because the session's
    // callbacks must not run again.
    if (!session_ || deferred_delete_.freed()) {
        return;
    }
    // Running session_->poll() inside emitting() lets the guard notice a handler freeing this
    // object and postpone the delete until the lambda has returned.
    deferred_delete_.emitting(this, [this] { session_->poll(); });
}

void ZEQMultiplayerTransport::close() {
    if (session_) {
        session_->close();
    }
}

// 0 stands for the status when no session exists.
int64_t ZEQMultiplayerTransport::get_connection_status() { return session_ ? session_->connection_status() : 0; }

int64_t ZEQMultiplayerTransport::get_unique_id() { return session_ ? session_->unique_id() : 0; }

String ZEQMultiplayerTransport::get_last_error() { return session_ ? String(session_->last_error()) : String(); }

void ZEQMultiplayerTransport::connected(int32_t unique_id, const std::vector<int32_t>& peer_ids) {
    // can_emit() needs both an object not yet freed and a non-null owner; destroy clears owner for
    // a postponed delete.
    if (can_emit()) {
        gdextension::emit_signal(owner, "connected", {Variant::from_int(unique_id), Variant::from_int32s(peer_ids)});
    }
}

void ZEQMultiplayerTransport::packet_received(std::vector<uint8_t> packet, int32_t sender_peer, int32_t transfer_mode) {
    if (can_emit()) {
        gdextension::emit_signal(owner, "packet_received",
                                 {Variant::from_bytes(gdextension::PackedByteArray(packet)),
                                  Variant::from_int(sender_peer), Variant::from_int(transfer_mode)});
    }
}

void ZEQMultiplayerTransport::peer_disconnected(int32_t peer_id) {
    if (can_emit()) {
        gdextension::emit_signal(owner, "peer_disconnected", {Variant::from_int(peer_id)});
    }
}

void ZEQMultiplayerTransport::connection_failed(const std::string& message) {
    if (can_emit()) {
        gdextension::emit_signal(owner, "connection_failed", {Variant::from_utf8(message)});
    }
}

void ZEQMultiplayerTransport::server_disconnected(const std::string& message) {
    if (can_emit()) {
        gdextension::emit_signal(owner, "server_disconnected", {Variant::from_utf8(message)});
    }
}

int64_t ZEQMultiplayerTransport::set_network_simulation(const Dictionary& settings) {
    // The session's own result code is returned; without a session the answer is the same
    // connection error the connect methods give.
    return session_ ? set_session_simulation(*session_, settings) : adapter::kEngineErrConnectionError;
}

Dictionary ZEQMultiplayerTransport::get_network_simulation() {
    return session_ ? session_simulation(*session_) : Dictionary();
}

// This class hands packets to the game as signals, with no queue of its own
// that could be full.
Dictionary ZEQMultiplayerTransport::get_stats() { return session_ ? session_stats(*session_, 0) : Dictionary(); }

}  // namespace zeq::godot4_adapter
