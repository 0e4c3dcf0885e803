/*
 * Implements the engine's MultiplayerPeerExtension on top of a MultiplayerPeerCore, which owns the
 * MultiplayerSession. Script methods start a connection from a context Dictionary and read the
 * last error, simulation settings and stats. The engine's virtual methods forward packet, transfer
 * and peer queries to the core, with fixed defaults when the core failed to allocate. The core
 * reports back through the PeerSignals overrides, which emit the base class's signals only while
 * the object is alive and attached. _poll runs the core inside deferred_delete_.emitting, so a
 * handler freeing the peer during a poll postpones deletion until the poll returns.
 */
#include "godot4_adapter/zeq_multiplayer_peer.h"

#include <new>
#include <string>

#include "adapter/engine_errors.h"
#include "gdextension/class_registry.h"
#include "gdextension/engine_calls.h"
#include "gdextension/engine_interface.h"
#include "godot4_adapter/multiplayer_scripting.h"
#include "zeq_godot4_api.gen.h"

namespace zeq::godot4_adapter {
namespace {

using gdextension::Dictionary;
using gdextension::String;
using gdextension::Variant;

// Every virtual below is registered against this base class name.
constexpr const char* kExtension = "MultiplayerPeerExtension";

}  // namespace

void ZEQMultiplayerPeer::register_class() {
    using Self = ZEQMultiplayerPeer;
    gdextension::ClassRegistration<Self> c(kClassName, kBaseClassName);
    c.method("connect_from_bootstrap", &Self::connect_from_bootstrap, {"context"});
    c.method("connect_from_test_context", &Self::connect_from_test_context, {"context"});
    c.method("get_last_error", &Self::get_last_error);
    c.method("set_network_simulation", &Self::set_network_simulation, {"settings"});
    c.method("get_network_simulation", &Self::get_network_simulation);
    c.method("get_stats", &Self::get_stats);
    // The signals (peer_connected, peer_disconnected) are MultiplayerPeer's.
    c.virtual_call(kExtension, "_get_packet", &Self::get_packet_call);
    c.virtual_call(kExtension, "_put_packet", &Self::put_packet_call);
    c.virtual_method<&Self::_get_available_packet_count>(kExtension, "_get_available_packet_count");
    c.virtual_method<&Self::_get_max_packet_size>(kExtension, "_get_max_packet_size");
    c.virtual_method<&Self::_get_packet_channel>(kExtension, "_get_packet_channel");
    c.virtual_method<&Self::_get_packet_mode>(kExtension, "_get_packet_mode");
    c.virtual_method<&Self::_get_packet_peer>(kExtension, "_get_packet_peer");
    c.virtual_method<&Self::_set_transfer_channel>(kExtension, "_set_transfer_channel");
    c.virtual_method<&Self::_get_transfer_channel>(kExtension, "_get_transfer_channel");
    c.virtual_method<&Self::_set_transfer_mode>(kExtension, "_set_transfer_mode");
    c.virtual_method<&Self::_get_transfer_mode>(kExtension, "_get_transfer_mode");
    c.virtual_method<&Self::_set_target_peer>(kExtension, "_set_target_peer");
    c.virtual_method<&Self::_is_server>(kExtension, "_is_server");
    c.virtual_method<&Self::_poll>(kExtension, "_poll");
    c.virtual_method<&Self::_close>(kExtension, "_close");
    c.virtual_method<&Self::_disconnect_peer>(kExtension, "_disconnect_peer");
    c.virtual_method<&Self::_get_unique_id>(kExtension, "_get_unique_id");
    c.virtual_method<&Self::_set_refuse_new_connections>(kExtension, "_set_refuse_new_connections");
    c.virtual_method<&Self::_is_refusing_new_connections>(kExtension, "_is_refusing_new_connections");
    c.virtual_method<&Self::_is_server_relay_supported>(kExtension, "_is_server_relay_supported");
    c.virtual_method<&Self::_get_connection_status>(kExtension, "_get_connection_status");
}

void ZEQMultiplayerPeer::_init() {
    // The core gets this object as its PeerSignals receiver. nothrow leaves core_ null on failure,
    // and every method checks for that.
    core_.reset(new (std::nothrow) adapter::MultiplayerPeerCore(*this));
    if (core_) {
        // The environment's simulation is applied once, when the object is created, not on each
        // connect.
        apply_environment_simulation(core_->session());
    }
}

void ZEQMultiplayerPeer::destroy(ZEQMultiplayerPeer* self) {
    // A postponed deletion still closes the core at once, so no more packets or signals come from
    // it while waiting.
    if (self->deferred_delete_.postpone_while_emitting()) {
        // Freed from a handler: stop everything now, delete once _poll() returns.
        self->owner = nullptr;
        if (self->core_) {
            self->core_->close();
        }
        return;
    }
    delete self;  // the session's destructor closes it and joins its worker
}

// ---- script methods -----------------------------------------------------------

int64_t ZEQMultiplayerPeer::started(network::MultiplayerResult result, const char* function) {
    // Only a connect that started resets per-connection state and warns about simulation. Any
    // result, ok or not, is returned as an engine Error code.
    if (result == network::MultiplayerResult::ok) {
        core_->connection_started();  // nothing of an earlier connection is handed out
        warn_if_simulating(core_->session(), function);
    }
    return adapter::engine_error(result);
}

int64_t ZEQMultiplayerPeer::connect_from_bootstrap(const Dictionary& context) {
    if (!core_) {
        // Without a core both connect methods report ERR_CONNECTION_ERROR.
        return adapter::kEngineErrConnectionError;
    }
    return started(connect_session_from_bootstrap(core_->session(), context),
                   "ZEQMultiplayerPeer::connect_from_bootstrap");
}

int64_t ZEQMultiplayerPeer::connect_from_test_context(const Dictionary& context) {
    if (!core_) {
        return adapter::kEngineErrConnectionError;
    }
    return started(connect_session_from_test_context(core_->session(), context),
                   "ZEQMultiplayerPeer::connect_from_test_context");
}

String ZEQMultiplayerPeer::get_last_error() { return core_ ? String(core_->session().last_error()) : String(); }

int64_t ZEQMultiplayerPeer::set_network_simulation(const Dictionary& settings) {
    // Uses the same connection-error code as the connect methods when there is no core.
    return core_ ? set_session_simulation(core_->session(), settings) : adapter::kEngineErrConnectionError;
}

Dictionary ZEQMultiplayerPeer::get_network_simulation() {
    return core_ ? session_simulation(core_->session()) : Dictionary();
}

Dictionary ZEQMultiplayerPeer::get_stats() {
    return core_ ? session_stats(core_->session(), core_->receive_queue_dropped()) : Dictionary();
}

// ---- the base class's virtual methods -------------------------------------------

// _get_packet(r_buffer: const uint8_t **, r_buffer_size: int32_t *) -> Error.
// Each argument arrives as a pointer to the pointer the engine passes.
void ZEQMultiplayerPeer::get_packet_call(GDExtensionClassInstancePtr instance, const GDExtensionConstTypePtr* args,
                                         GDExtensionTypePtr r_ret) {
    auto* self = static_cast<ZEQMultiplayerPeer*>(instance);
    const uint8_t** buffer = *static_cast<const uint8_t** const*>(args[0]);
    int32_t* size = *static_cast<int32_t* const*>(args[1]);
    // ERR_UNAVAILABLE stays the answer when there is no core or no packet to take. Null
    // out-pointers give ERR_INVALID_PARAMETER instead, and take_packet is not called.
    int64_t error = gdextension::api::Error_ERR_UNAVAILABLE;
    if (buffer == nullptr || size == nullptr) {
        error = adapter::kEngineErrInvalidParameter;
    } else if (self != nullptr && self->core_ && self->core_->take_packet(*buffer, *size)) {
        error = adapter::kEngineOk;
    }
    *static_cast<int64_t*>(r_ret) = error;
}

// _put_packet(p_buffer: const uint8_t *, p_buffer_size: int) -> Error.
void ZEQMultiplayerPeer::put_packet_call(GDExtensionClassInstancePtr instance, const GDExtensionConstTypePtr* args,
                                         GDExtensionTypePtr r_ret) {
    auto* self = static_cast<ZEQMultiplayerPeer*>(instance);
    const uint8_t* data = *static_cast<const uint8_t* const*>(args[0]);
    const int64_t size = *static_cast<const int64_t*>(args[1]);
    // Without a core the packet is refused with ERR_CONNECTION_ERROR. Otherwise the core's result
    // is mapped to an engine Error.
    int64_t error = adapter::kEngineErrConnectionError;
    if (self != nullptr && self->core_) {
        error = adapter::engine_error(self->core_->put_packet(data, size));
    }
    *static_cast<int64_t*>(r_ret) = error;
}

int64_t ZEQMultiplayerPeer::_get_available_packet_count() { return core_ ? core_->available_packet_count() : 0; }

// A fixed limit from the core's class, answered even when no core exists.
int64_t ZEQMultiplayerPeer::_get_max_packet_size() { return adapter::MultiplayerPeerCore::kMaxPacketSize; }

int64_t ZEQMultiplayerPeer::_get_packet_channel() { return core_ ? core_->packet_channel() : 0; }

// Without a core both mode getters report reliable transfer.
int64_t ZEQMultiplayerPeer::_get_packet_mode() { return core_ ? core_->packet_mode() : network::kTransferReliable; }

int64_t ZEQMultiplayerPeer::_get_packet_peer() { return core_ ? core_->packet_peer() : 0; }

void ZEQMultiplayerPeer::_set_transfer_channel(int64_t channel) {
    if (core_) {
        core_->set_transfer_channel(channel);
    }
}

int64_t ZEQMultiplayerPeer::_get_transfer_channel() { return core_ ? core_->transfer_channel() : 0; }

void ZEQMultiplayerPeer::_set_transfer_mode(int64_t mode) {
    if (core_) {
        core_->set_transfer_mode(mode);
    }
}

int64_t ZEQMultiplayerPeer::_get_transfer_mode() { return core_ ? core_->transfer_mode() : network::kTransferReliable; }

void ZEQMultiplayerPeer::_set_target_peer(int64_t peer) {
    if (core_) {
        core_->set_target_peer(peer);
    }
}

bool ZEQMultiplayerPeer::_is_server() { return core_ && core_->is_server(); }

void ZEQMultiplayerPeer::_poll() {
    // After a postponed destroy the core is already closed, so later polls do nothing.
    if (!core_ || deferred_delete_.freed()) {
        return;
    }
    // Handlers for signals emitted during core_->poll() may free this object, which is why the
    // call is wrapped.
    deferred_delete_.emitting(this, [this] { core_->poll(); });
}

void ZEQMultiplayerPeer::_close() {
    if (core_) {
        core_->close();
    }
}

void ZEQMultiplayerPeer::_disconnect_peer(int64_t peer, bool force) {
    if (core_) {
        core_->disconnect_peer(peer, force);
    }
}

// 0 stands for no id when there is no core.
int64_t ZEQMultiplayerPeer::_get_unique_id() { return core_ ? core_->unique_id() : 0; }

void ZEQMultiplayerPeer::_set_refuse_new_connections(bool enable) {
    if (core_) {
        core_->set_refuse_new_connections(enable);
    }
}

bool ZEQMultiplayerPeer::_is_refusing_new_connections() { return core_ && core_->is_refusing_new_connections(); }

// Every player reaches every other through the data-plane server already.
bool ZEQMultiplayerPeer::_is_server_relay_supported() { return false; }

int64_t ZEQMultiplayerPeer::_get_connection_status() {
    // The core's status enum is cast to the engine's integer. Without a core 0 is returned, which
    // is the engine's CONNECTION_DISCONNECTED.
    return core_ ? static_cast<int64_t>(core_->connection_status()) : 0;
}

// ---- the core's reports -------------------------------------------------------------

void ZEQMultiplayerPeer::peer_connected(int32_t peer_id) {
    // Both peer signals are skipped after the object was freed or detached, since owner would be
    // null or stale.
    if (can_emit()) {
        gdextension::emit_signal(owner, "peer_connected", {Variant::from_int(peer_id)});
    }
}

void ZEQMultiplayerPeer::peer_disconnected(int32_t peer_id) {
    if (can_emit()) {
        gdextension::emit_signal(owner, "peer_disconnected", {Variant::from_int(peer_id)});
    }
}

void ZEQMultiplayerPeer::reliable_packet_dropped(int32_t sender_peer, const adapter::PacketQueueLimits& limits) {
    // max_bytes is integer-divided by 1 MiB, so 8388608 shows as 8 MiB and a limit under 1 MiB
    // shows as 0.
    const std::string text = "ZEQMultiplayerPeer: the received-packet queue is full (" +
                             std::to_string(limits.max_packets) + " packets or " +
                             std::to_string(limits.max_bytes / (1024 * 1024)) + " MiB); a reliable packet from peer " +
                             std::to_string(sender_peer) + " was dropped";
    // The warning is labelled with the core's packet_received step rather than this method's name.
    gdextension::print_engine_warning(text.c_str(), "ZEQMultiplayerPeer::packet_received");
}

}  // namespace zeq::godot4_adapter
