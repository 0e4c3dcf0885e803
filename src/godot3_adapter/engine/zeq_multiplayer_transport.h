#pragma once

// ZEQMultiplayerTransport, the script-facing multiplayer object (engine base
// class "Reference"). A thin adapter: it converts engine values and turns the
// session's reports into signals; the rules live in MultiplayerSession.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapter/deferred_delete.h"
#include "gdnative/engine_dictionary.h"
#include "gdnative/engine_pool_arrays.h"
#include "gdnative/engine_string.h"
#include "gdnative/script_instance.h"
#include "multiplayer/multiplayer_events.h"
#include "multiplayer/multiplayer_session.h"

namespace zeq::godot3_adapter {

class ZEQMultiplayerTransport : public gdnative::ScriptInstance, private network::MultiplayerEvents {
public:
    static constexpr const char* kClassName = "ZEQMultiplayerTransport";
    static constexpr const char* kBaseClassName = "Reference";

    static void register_class();

    // Engine lifecycle (create and destroy callbacks).
    void _init();
    static void destroy(ZEQMultiplayerTransport* self);

    // Script methods.
    int64_t connect_from_bootstrap(const gdnative::Dictionary& context);
    int64_t connect_from_test_context(const gdnative::Dictionary& context);
    int64_t send_packet(int64_t target_peer, const gdnative::PoolByteArray& packet, int64_t transfer_mode);
    void poll();
    void close();
    int64_t get_connection_status();
    int64_t get_unique_id();
    gdnative::String get_last_error();
    int64_t set_network_simulation(const gdnative::Dictionary& settings);
    gdnative::Dictionary get_network_simulation();
    gdnative::Dictionary get_stats();

private:
    // MultiplayerEvents: each becomes one signal, emitted inside poll().
    void connected(int32_t unique_id, const std::vector<int32_t>& peer_ids) override;
    void packet_received(std::vector<uint8_t> packet, int32_t sender_peer, int32_t transfer_mode) override;
    void peer_disconnected(int32_t peer_id) override;
    void connection_failed(const std::string& message) override;
    void server_disconnected(const std::string& message) override;

    bool can_emit() const { return !deferred_delete_.freed() && owner != nullptr; }

    std::unique_ptr<network::MultiplayerSession> session_;
    // A handler may drop the last reference to this object while poll() is
    // still on the stack; deletion then waits until poll() has returned.
    adapter::DeferredDelete deferred_delete_;
};

}  // namespace zeq::godot3_adapter
