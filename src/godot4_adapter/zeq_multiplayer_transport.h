#pragma once

// ZEQMultiplayerTransport, the script-facing multiplayer object (engine base
// class RefCounted). A thin adapter: it converts engine values and turns the
// session's reports into signals; the rules live in MultiplayerSession.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapter/deferred_delete.h"
#include "gdextension/method_wrapper.h"
#include "gdextension/variant.h"
#include "multiplayer/multiplayer_events.h"
#include "multiplayer/multiplayer_session.h"

namespace zeq::godot4_adapter {

class ZEQMultiplayerTransport : public gdextension::ExtensionInstance, private network::MultiplayerEvents {
public:
    static constexpr const char* kClassName = "ZEQMultiplayerTransport";
    static constexpr const char* kBaseClassName = "RefCounted";

    static void register_class();

    // Engine lifecycle.
    void _init();
    static void destroy(ZEQMultiplayerTransport* self);

    // Script methods.
    int64_t connect_from_bootstrap(const gdextension::Dictionary& context);
    int64_t connect_from_test_context(const gdextension::Dictionary& context);
    int64_t send_packet(int64_t target_peer, const gdextension::PackedByteArray& packet, int64_t transfer_mode);
    void poll();
    void close();
    int64_t get_connection_status();
    int64_t get_unique_id();
    gdextension::String get_last_error();
    int64_t set_network_simulation(const gdextension::Dictionary& settings);
    gdextension::Dictionary get_network_simulation();
    gdextension::Dictionary get_stats();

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

}  // namespace zeq::godot4_adapter
