#pragma once

// ZEQDesktopClient, the script-facing node (engine base class Node). A thin
// adapter: it converts engine values and emits signals; the rules live in
// adapter::DesktopClientCore and the session client beneath it.

#include <cstdint>
#include <memory>

#include "adapter/deferred_delete.h"
#include "adapter/desktop_client_core.h"
#include "adapter/desktop_signals.h"
#include "gdextension/method_wrapper.h"
#include "gdextension/variant.h"

namespace zeq::godot4_adapter {

class ZEQDesktopClient : public gdextension::ExtensionInstance {
public:
    static constexpr const char* kClassName = "ZEQDesktopClient";
    static constexpr const char* kBaseClassName = "Node";

    // Registers the class, its methods, signals and the Node virtual it
    // implements (_exit_tree: the node disconnects when it leaves the tree).
    static void register_class();

    // Engine lifecycle.
    void _init();
    static void destroy(ZEQDesktopClient* self);

    // Script methods.
    void disconnect_desktop();
    void configure(int64_t app_id, const gdextension::String& environment, bool launch_desktop_if_needed,
                   bool reconnect_automatically, const gdextension::String& pipe_endpoint_override,
                   const gdextension::String& desktop_path_override);
    bool attach();
    gdextension::String send_command(int64_t command_type, int64_t required_capability,
                                     const gdextension::String& content_json,
                                     const gdextension::PackedByteArray& content_bytes);
    gdextension::String ping_desktop_session();
    gdextension::String get_desktop_capabilities();
    gdextension::String unlock_achievement(const gdextension::String& achievement_key,
                                           const gdextension::String& event_id, int64_t occurred_at, int64_t app_id);
    gdextension::String report_achievement_progress(const gdextension::String& achievement_key, double progress_value,
                                                    const gdextension::String& progress_source_key,
                                                    const gdextension::String& event_id, int64_t occurred_at,
                                                    int64_t app_id);
    gdextension::String clear_achievements(int64_t app_id);
    bool configure_outbox(bool enabled, const gdextension::String& path);
    bool get_is_attached();
    int64_t get_connection_state();
    gdextension::Dictionary get_current_session();
    gdextension::Dictionary get_capabilities();
    bool supports_capability(int64_t field_number);
    gdextension::String get_sdk_version();
    void poll_events();

private:
    void emit(const adapter::SignalEmission& emission);
    gdextension::String achievement_result(const adapter::AchievementOutcome& outcome);

    std::unique_ptr<adapter::DesktopClientCore> core_;
    // Signal handlers run inside our calls and may free the node; deletion
    // then waits until the outermost emitting call has returned.
    adapter::DeferredDelete deferred_delete_;
};

}  // namespace zeq::godot4_adapter
