#pragma once

// Everything ZEQDesktopClient does that needs no engine: its settings, the
// options of each attach, the command calls and the values it hands back.
// The engine-facing class converts arguments, prints payloads through the
// engine's JSON printer and turns the results into Variants and signals.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/desktop_client_settings.h"
#include "adapter/desktop_command_calls.h"
#include "adapter/engine_environment.h"
#include "adapter/script_value.h"
#include "desktop/desktop_session_client.h"

namespace zeq::adapter {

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
                   bool reconnect_automatically, std::string pipe_endpoint_override, std::string desktop_path_override);
    const DesktopClientSettings& settings() const { return settings_; }

    // `environment` and `printer` are null when the engine lacks the OS or
    // JSON singleton.
    bool attach(const EngineEnvironment* environment);
    void disconnect();

    std::string send_command(int64_t command_type, int64_t required_capability, std::string content_json,
                             std::vector<uint8_t> content_bytes);
    std::string ping_desktop_session();
    std::string get_desktop_capabilities();
    // `environment` finds the app id an outbox entry is recorded for when no
    // attach has named one yet (null: the configured app id only).
    AchievementOutcome unlock_achievement(const std::string& achievement_key, const std::string& event_id,
                                          int64_t occurred_at, int64_t app_id, const PayloadPrinter* printer,
                                          const EngineEnvironment* environment = nullptr);
    AchievementOutcome report_achievement_progress(const std::string& achievement_key, double progress_value,
                                                   const std::string& progress_source_key, const std::string& event_id,
                                                   int64_t occurred_at, int64_t app_id, const PayloadPrinter* printer,
                                                   const EngineEnvironment* environment = nullptr);
    std::string clear_achievements(int64_t app_id, const PayloadPrinter* printer,
                                   const EngineEnvironment* environment = nullptr);

    // Turns the achievement outbox on (at `path`, a user:// or full path; empty
    // for the default) or off. With it, the achievement calls above fix their
    // event id and time at the call and are accepted in any state. False when
    // refused; the reason arrives as an error event, as does damage found in
    // an existing file (the outbox is then on, with what could be read).
    bool configure_outbox(bool enabled, const std::string& path, const std::string& user_data_dir);
    bool outbox_enabled() const;
    // Seconds since 1970 for calls that name no time (tests set their own).
    void set_wall_clock(std::function<int64_t()> clock) { wall_clock_ = std::move(clock); }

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
    std::string print_payload(const DesktopCommandCall& call, const PayloadPrinter* printer) const;
    // Through the outbox when it is on, else as a plain command.
    std::string send_achievement(const DesktopCommandCall& call, const std::string& progress_source_key, int64_t app_id,
                                 const std::string& event_id, int64_t occurred_at, const PayloadPrinter* printer,
                                 const EngineEnvironment* environment);
    uint32_t recording_app_id(const EngineEnvironment* environment) const;

    std::unique_ptr<desktop::DesktopSessionClient> client_;
    DesktopClientSettings settings_;
    uint32_t attached_app_id_ = 0;  // the app id of the running attach; 0 without one
    std::function<int64_t()> wall_clock_;
};

}  // namespace zeq::adapter
