/*
 * Implements the engine-independent core of the desktop client node by forwarding to an owned
 * DesktopSessionClient. That client may be null, and then every call that needs it returns false,
 * zero or empty. configure stores normalised settings that attach later turns into session
 * options. Each command method builds a DesktopCommandCall and passes it through send, which
 * prints a non-empty payload as JSON with the given printer. The query methods convert the
 * client's session state into ScriptValue dictionaries.
 */
#include "godot3_adapter/desktop_client_core.h"

#include <utility>

#include "godot3_adapter/script_dictionaries.h"

namespace zeq::godot3_adapter {

DesktopClientCore::DesktopClientCore(std::unique_ptr<desktop::DesktopSessionClient> client)
    : client_(std::move(client)) {}

// Only the stored settings change here; they reach the client through the next attach.
void DesktopClientCore::configure(int64_t app_id, const std::string& environment, bool launch_desktop_if_needed,
                                  bool reconnect_automatically, std::string pipe_endpoint_override,
                                  std::string desktop_path_override) {
    settings_ = normalise_settings(app_id, environment, launch_desktop_if_needed, reconnect_automatically,
                                   std::move(pipe_endpoint_override), std::move(desktop_path_override));
}

bool DesktopClientCore::attach(const EngineEnvironment* environment) {
    if (!client_) {
        return false;
    }
    // The environment may be null and is passed to build_session_options unchanged.
    return client_->attach(build_session_options(settings_, environment));
}

void DesktopClientCore::disconnect() {
    if (client_) {
        client_->disconnect();
    }
}

// Script integers arrive as int64_t and go through low_32_bits for the client's command fields;
// the string value is left empty.
std::string DesktopClientCore::send_command(int64_t command_type, int64_t required_capability,
                                            std::string content_json, std::vector<uint8_t> content_bytes) {
    if (!client_) {
        return {};
    }
    return client_->send_command(low_32_bits(command_type), low_32_bits(required_capability), std::string(),
                                 std::move(content_json), std::move(content_bytes));
}

std::string DesktopClientCore::send(const DesktopCommandCall& call, const PayloadPrinter* printer) {
    if (!client_) {
        return {};
    }
    std::string content_json;
    // With no printer or an empty payload the command carries empty JSON text, and this path never
    // sends content bytes.
    if (!call.payload.empty() && printer != nullptr) {
        content_json = printer->print(ScriptValue::dictionary(call.payload));
    }
    return client_->send_command(call.command_type, call.required_capability, call.string_value,
                                 std::move(content_json), {});
}

// These calls pass a null printer, so their payload, if any, is never printed.
std::string DesktopClientCore::ping_desktop_session() { return send(ping_call(), nullptr); }

std::string DesktopClientCore::get_desktop_capabilities() { return send(get_capabilities_call(), nullptr); }

AchievementOutcome DesktopClientCore::unlock_achievement(const std::string& achievement_key,
                                                         const std::string& event_id, int64_t occurred_at,
                                                         int64_t app_id, const PayloadPrinter* printer) {
    AchievementOutcome outcome;
    auto call = unlock_achievement_call(achievement_key, event_id, occurred_at, app_id);
    // An empty optional from the call builder means the key was refused: invalid_key is set,
    // request_id stays empty and nothing reaches the client.
    if (!call) {
        outcome.invalid_key = true;
        return outcome;
    }
    // With a null client send returns empty while invalid_key stays false, which tells this case
    // apart from a refused key.
    outcome.request_id = send(*call, printer);
    return outcome;
}

AchievementOutcome DesktopClientCore::report_achievement_progress(const std::string& achievement_key,
                                                                  double progress_value,
                                                                  const std::string& progress_source_key,
                                                                  const std::string& event_id, int64_t occurred_at,
                                                                  int64_t app_id, const PayloadPrinter* printer) {
    AchievementOutcome outcome;
    auto call = report_progress_call(achievement_key, progress_value, progress_source_key, event_id, occurred_at,
                                     app_id);
    if (!call) {
        outcome.invalid_key = true;
        return outcome;
    }
    outcome.request_id = send(*call, printer);
    return outcome;
}

std::string DesktopClientCore::clear_achievements(int64_t app_id, const PayloadPrinter* printer) {
    return send(clear_achievements_call(app_id), printer);
}

// The short-circuit keeps a null client from being dereferenced.
bool DesktopClientCore::is_attached() const { return client_ && client_->is_attached(); }

// Without a client the state reads as 0.
int32_t DesktopClientCore::connection_state() const { return client_ ? client_->connection_state() : 0; }

std::optional<ScriptValue> DesktopClientCore::current_session() const {
    if (!client_) {
        return std::nullopt;
    }
    return session_dictionary(client_->current_session());
}

std::optional<ScriptValue> DesktopClientCore::capabilities() const {
    if (!client_) {
        return std::nullopt;
    }
    // Only the capabilities part of the current session is converted.
    return capabilities_dictionary(client_->current_session().capabilities);
}

bool DesktopClientCore::supports_capability(int64_t field_number) const {
    return client_ && client_->supports_capability(low_32_bits(field_number));
}

std::vector<desktop::DesktopSessionEvent> DesktopClientCore::drain_events() {
    if (!client_) {
        return {};
    }
    return client_->drain_events();
}

}  // namespace zeq::godot3_adapter
