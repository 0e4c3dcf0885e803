#pragma once

// ZEQMultiplayerPeer for the engine's high-level multiplayer API (engine
// base class MultiplayerPeerExtension):
//
//     var peer = ZEQMultiplayerPeer.new()
//     peer.connect_from_bootstrap(context)
//     multiplayer.multiplayer_peer = peer
//
// SceneMultiplayer drives it through the base class's virtual methods; what
// they answer is MultiplayerPeerCore's (src/adapter), over the same
// MultiplayerSession ZEQMultiplayerTransport uses. Room slots are the peer
// ids and slot 1, the room's host, is the server. Every player reaches every
// other directly through the data-plane server, so the engine's relay
// through the host is not offered (_is_server_relay_supported is false):
// each player learns of every other from this peer, whatever
// SceneMultiplayer.server_relay says, and an rpc between two clients takes
// the one hop through the relay rather than two through the host.

#include <gdextension_interface.h>

#include <cstdint>
#include <memory>

#include "adapter/deferred_delete.h"
#include "adapter/multiplayer_peer_core.h"
#include "gdextension/method_wrapper.h"
#include "gdextension/variant.h"

namespace zeq::godot4_adapter {

class ZEQMultiplayerPeer : public gdextension::ExtensionInstance, private adapter::PeerSignals {
public:
    static constexpr const char* kClassName = "ZEQMultiplayerPeer";
    static constexpr const char* kBaseClassName = "MultiplayerPeerExtension";

    static void register_class();

    // Engine lifecycle.
    void _init();
    static void destroy(ZEQMultiplayerPeer* self);

    // Script methods; close(), get_unique_id() and the rest are the base
    // class's, answered by the virtual methods below.
    int64_t connect_from_bootstrap(const gdextension::Dictionary& context);
    int64_t connect_from_test_context(const gdextension::Dictionary& context);
    gdextension::String get_last_error();
    int64_t set_network_simulation(const gdextension::Dictionary& settings);
    gdextension::Dictionary get_network_simulation();
    gdextension::Dictionary get_stats();

    // The base class's virtual methods.
    int64_t _get_available_packet_count();
    int64_t _get_max_packet_size();
    int64_t _get_packet_channel();
    int64_t _get_packet_mode();
    int64_t _get_packet_peer();
    void _set_transfer_channel(int64_t channel);
    int64_t _get_transfer_channel();
    void _set_transfer_mode(int64_t mode);
    int64_t _get_transfer_mode();
    void _set_target_peer(int64_t peer);
    bool _is_server();
    void _poll();
    void _close();
    void _disconnect_peer(int64_t peer, bool force);
    int64_t _get_unique_id();
    void _set_refuse_new_connections(bool enable);
    bool _is_refusing_new_connections();
    bool _is_server_relay_supported();
    int64_t _get_connection_status();

private:
    // The two virtual methods with pointer arguments.
    static void get_packet_call(GDExtensionClassInstancePtr instance, const GDExtensionConstTypePtr* args,
                                GDExtensionTypePtr r_ret);
    static void put_packet_call(GDExtensionClassInstancePtr instance, const GDExtensionConstTypePtr* args,
                                GDExtensionTypePtr r_ret);

    // PeerSignals: the engine's peer_connected / peer_disconnected.
    void peer_connected(int32_t peer_id) override;
    void peer_disconnected(int32_t peer_id) override;
    void reliable_packet_dropped(int32_t sender_peer, const adapter::PacketQueueLimits& limits) override;

    bool can_emit() const { return !deferred_delete_.freed() && owner != nullptr; }
    int64_t started(network::MultiplayerResult result, const char* function);

    std::unique_ptr<adapter::MultiplayerPeerCore> core_;
    // A handler may drop the last reference to this object while _poll() is
    // still on the stack; deletion then waits until _poll() has returned.
    adapter::DeferredDelete deferred_delete_;
};

}  // namespace zeq::godot4_adapter
