#pragma once

// Everything ZEQDesktopClient does that needs no engine: its settings, the
// options of each attach, the command calls and the values it hands back.
// The engine-facing class converts arguments, prints payloads through the
// engine's JSON printer and turns the results into Variants and signals.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_session_client.h"
#include "godot3_adapter/desktop_client_settings.h"
#include "godot3_adapter/desktop_command_calls.h"
#include "godot3_adapter/engine_environment.h"
#include "godot3_adapter/script_value.h"

namespace zeq::godot3_adapter {

// Prints a command payload (a dictionary) as JSON text.
class PayloadPrinter {
public:
    virtual ~PayloadPrinter() = default;
    virtual std::string print(const ScriptValue& dictionary) const = 0;
};

// The result of an achievement method: the request id, or empty with
// `invalid_key` set when the node itself refused an empty key.
struct AchievementOutcome {
    std::string request_id;
    bool invalid_key = false;
};

class DesktopClientCore {
public:
    // `client` may be null (its creation failed): every call then refuses.
    explicit DesktopClientCore(std::unique_ptr<desktop::DesktopSessionClient> client);

    void configure(int64_t app_id, const std::string& environment, bool launch_desktop_if_needed,
                   bool reconnect_automatically, std::string pipe_endpoint_override,
                   std::string desktop_path_override);
    const DesktopClientSettings& settings() const { return settings_; }

    // `environment` and `printer` are null when the engine lacks the OS or
    // JSON singleton.
    bool attach(const EngineEnvironment* environment);
    void disconnect();

    std::string send_command(int64_t command_type, int64_t required_capability, std::string content_json,
                             std::vector<uint8_t> content_bytes);
    std::string ping_desktop_session();
    std::string get_desktop_capabilities();
    AchievementOutcome unlock_achievement(const std::string& achievement_key, const std::string& event_id,
                                          int64_t occurred_at, int64_t app_id, const PayloadPrinter* printer);
    AchievementOutcome report_achievement_progress(const std::string& achievement_key, double progress_value,
                                                   const std::string& progress_source_key,
                                                   const std::string& event_id, int64_t occurred_at,
                                                   int64_t app_id, const PayloadPrinter* printer);
    std::string clear_achievements(int64_t app_id, const PayloadPrinter* printer);

    bool is_attached() const;
    int32_t connection_state() const;
    // Empty without a session client.
    std::optional<ScriptValue> current_session() const;
    std::optional<ScriptValue> capabilities() const;
    bool supports_capability(int64_t field_number) const;

    // Every queued event, oldest first; the queue is empty afterwards.
    std::vector<desktop::DesktopSessionEvent> drain_events();

private:
    std::string send(const DesktopCommandCall& call, const PayloadPrinter* printer);

    std::unique_ptr<desktop::DesktopSessionClient> client_;
    DesktopClientSettings settings_;
};

}  // namespace zeq::godot3_adapter
