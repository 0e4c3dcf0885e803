#pragma once

// ZEQMultiplayerPeer, a NetworkedMultiplayerPeer for the engine's high-level
// multiplayer API (engine base class "MultiplayerPeerGDNative"):
//
//     var peer = ZEQMultiplayerPeer.new()
//     peer.connect_from_bootstrap(context)
//     get_tree().network_peer = peer
//
// The engine drives it through the networking extension's interface table
// (poll, put_packet with the current target and transfer mode, get_packet);
// the connection itself is the same MultiplayerSession that
// ZEQMultiplayerTransport uses. Room slots are the engine's peer ids, and
// slot 1, the room's host, is the server.

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapter/deferred_delete.h"
#include "adapter/received_packet_queue.h"
#include "gdnative/engine_dictionary.h"
#include "gdnative/engine_string.h"
#include "gdnative/script_instance.h"
#include "multiplayer/multiplayer_events.h"
#include "multiplayer/multiplayer_session.h"

namespace zeq::godot3_adapter {

class ZEQMultiplayerPeer : public gdnative::ScriptInstance, private network::MultiplayerEvents {
public:
    static constexpr const char* kClassName = "ZEQMultiplayerPeer";
    static constexpr const char* kBaseClassName = "MultiplayerPeerGDNative";
    static constexpr int32_t kMaxPacketSize = 16777216;

    // Registers nothing when the engine offers no networking extension.
    static void register_class();

    // Engine lifecycle (create and destroy callbacks).
    void _init();
    static void destroy(ZEQMultiplayerPeer* self);

    // Script methods; everything else is the engine's own
    // NetworkedMultiplayerPeer interface.
    int64_t connect_from_bootstrap(const gdnative::Dictionary& context);
    int64_t connect_from_test_context(const gdnative::Dictionary& context);
    void close();
    gdnative::String get_last_error();
    int64_t set_network_simulation(const gdnative::Dictionary& settings);
    gdnative::Dictionary get_network_simulation();
    gdnative::Dictionary get_stats();

private:
    // The interface table's entries; `user` is this object.
    static godot_error get_packet(void* user, const uint8_t** buffer, int* size);
    static godot_error put_packet(void* user, const uint8_t* data, int size);
    static godot_int get_available_packet_count(const void* user);
    static godot_int get_max_packet_size(const void* user);
    static void set_transfer_mode(void* user, godot_int mode);
    static godot_int get_transfer_mode(const void* user);
    static void set_target_peer(void* user, godot_int target);
    static godot_int get_packet_peer(const void* user);
    static godot_bool is_server(const void* user);
    static void poll(void* user);
    static int32_t get_unique_id(const void* user);
    static void set_refuse_new_connections(void* user, godot_bool refuse);
    static godot_bool is_refusing_new_connections(const void* user);
    static godot_int get_connection_status(const void* user);

    void poll_session();

    // MultiplayerEvents: reports from inside the session's poll().
    void connected(int32_t unique_id, const std::vector<int32_t>& peer_ids) override;
    void packet_received(std::vector<uint8_t> packet, int32_t sender_peer, int32_t transfer_mode) override;
    void peer_ready(int32_t peer_id) override;
    void peer_disconnected(int32_t peer_id) override;
    void connection_failed(const std::string& message) override;
    void server_disconnected(const std::string& message) override;

    bool can_emit() const { return !deferred_delete_.freed() && owner != nullptr; }
    // Connected for the engine: the host once its room is up, a client once
    // the host is ready for it (until then it is still connecting).
    bool engine_connected() const;
    void forget_peers();
    // Tells the engine of the departures that waited for their packets.
    void emit_departures();
    void emit(const char* signal, int32_t peer_id);
    void emit(const char* signal);

    // Handed to the engine once and read by it for as long as the object lives.
    godot_net_multiplayer_peer interface_{};
    std::unique_ptr<network::MultiplayerSession> session_;
    adapter::ReceivedPacketQueue received_;
    // The packet get_packet last handed out; the engine copies it before
    // asking for the next one.
    adapter::ReceivedPacket current_;
    int64_t transfer_mode_ = 2;  // reliable until the engine says otherwise
    // The peers the engine has been told of with peer_connected, by id; the
    // client's connection_succeeded came with the host's.
    std::bitset<65> announced_;
    // Peers that have left while packets received before were still queued:
    // the engine takes those packets first (its path cache for the peer goes
    // with the peer), and hears of the departure at the next poll.
    std::bitset<65> departing_;
    int64_t target_peer_ = 0;
    bool refuse_new_connections_ = false;
    // A handler may drop the last reference to this object while poll() is
    // still on the stack; deletion then waits until poll() has returned.
    adapter::DeferredDelete deferred_delete_;
};

}  // namespace zeq::godot3_adapter
