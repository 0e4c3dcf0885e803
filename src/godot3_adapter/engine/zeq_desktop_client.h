#pragma once

// ZEQDesktopClient, the script-facing node (engine base class "Node"). A thin
// adapter: it converts engine values and emits signals; the rules live in
// DesktopClientCore and the session client beneath it.

#include <cstdint>
#include <memory>

#include "adapter/deferred_delete.h"
#include "adapter/desktop_client_core.h"
#include "adapter/desktop_signals.h"
#include "gdnative/engine_variant.h"
#include "gdnative/script_instance.h"

namespace zeq::godot3_adapter {

class ZEQDesktopClient : public gdnative::ScriptInstance {
public:
    static constexpr const char* kClassName = "ZEQDesktopClient";
    static constexpr const char* kBaseClassName = "Node";

    // Registers the class, its methods and its signals with the engine.
    static void register_class();

    // Engine lifecycle (create and destroy callbacks).
    void _init();
    static void destroy(ZEQDesktopClient* self);

    // Script methods.
    void disconnect_desktop();  // also bound as _exit_tree
    void configure(int64_t app_id, const gdnative::String& environment, bool launch_desktop_if_needed,
                   bool reconnect_automatically, const gdnative::String& pipe_endpoint_override,
                   const gdnative::String& desktop_path_override);
    bool attach();
    gdnative::String send_command(int64_t command_type, int64_t required_capability,
                                  const gdnative::String& content_json, const gdnative::PoolByteArray& content_bytes);
    gdnative::String ping_desktop_session();
    gdnative::String get_desktop_capabilities();
    gdnative::String unlock_achievement(const gdnative::String& achievement_key, const gdnative::String& event_id,
                                        int64_t occurred_at, int64_t app_id);
    gdnative::String report_achievement_progress(const gdnative::String& achievement_key, double progress_value,
                                                 const gdnative::String& progress_source_key,
                                                 const gdnative::String& event_id, int64_t occurred_at, int64_t app_id);
    gdnative::String clear_achievements(int64_t app_id);
    bool configure_outbox(bool enabled, const gdnative::String& path);
    bool get_is_attached();
    int64_t get_connection_state();
    gdnative::Dictionary get_current_session();
    gdnative::Dictionary get_capabilities();
    bool supports_capability(int64_t field_number);
    gdnative::String get_sdk_version();
    void poll_events();

private:
    void emit(const adapter::SignalEmission& emission);
    gdnative::String achievement_result(const adapter::AchievementOutcome& outcome);

    std::unique_ptr<adapter::DesktopClientCore> core_;
    // Signal handlers run inside our calls and may free the node; deletion
    // then waits until the outermost emitting call has returned.
    adapter::DeferredDelete deferred_delete_;
};

}  // namespace zeq::godot3_adapter
