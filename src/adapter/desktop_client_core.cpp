/*
 * Holds the desktop session client, the normalised settings and the app id of the running attach,
 * and turns script-level calls into session-client commands. configure stores the settings; attach
 * builds fresh options from them and records the id it started with. The achievement methods go
 * through send_achievement, which records an outbox entry when an outbox is set and otherwise
 * sends a plain command. recording_app_id links the two by giving outbox entries the attached id,
 * or the id the next attach would resolve. Calls that reach the client check for a null client
 * first and return an empty string, false, 0 or no value.
 */
#include "adapter/desktop_client_core.h"

#include <chrono>
#include <utility>

#include "adapter/outbox_path.h"
#include "adapter/script_dictionaries.h"
#include "desktop/identifier.h"

namespace zeq::adapter {

DesktopClientCore::DesktopClientCore(std::unique_ptr<desktop::DesktopSessionClient> client)
    : client_(std::move(client)), wall_clock_([] {
          return static_cast<int64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count());
      }) {}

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
    desktop::DesktopSessionOptions options = build_session_options(settings_, environment);
    const uint32_t app_id = options.app_id;
    const bool started = client_->attach(std::move(options));
    // Only a started attach records its id; a failed one clears it to 0, so recording_app_id falls
    // back to resolving the id again.
    attached_app_id_ = started ? app_id : 0;
    return started;
}

void DesktopClientCore::disconnect() {
    if (client_) {
        client_->disconnect();
    }
    // Cleared even without a client, so outbox entries recorded afterwards no longer carry the
    // disconnected app's id.
    attached_app_id_ = 0;
}

bool DesktopClientCore::configure_outbox(bool enabled, const std::string& path, const std::string& user_data_dir) {
    if (!client_) {
        return false;
    }
    // Turning the outbox off needs no path resolution, so a bad path can never stop it being
    // disabled.
    if (!enabled) {
        client_->set_outbox(nullptr);
        return true;
    }
    std::string resolved;
    desktop::SdkError error;
    if (!resolve_outbox_path(path, user_data_dir, resolved, error)) {
        client_->report_error(std::move(error));
        return false;
    }
    const auto current = client_->outbox();
    if (current && current->path() == resolved) {
        return true;  // one outbox per file: the running one stays
    }
    auto outbox = std::make_shared<desktop::AchievementOutbox>(resolved);
    desktop::SdkError damage;
    // On a load failure the error is reported and set_outbox is never reached, so any outbox
    // already running stays in place.
    if (!outbox->load(error, damage)) {
        client_->report_error(std::move(error));
        return false;
    }
    // Damage is reported but does not refuse: the new outbox still replaces the old one with
    // whatever could be read.
    if (!damage.empty()) {
        client_->report_error(std::move(damage));
    }
    client_->set_outbox(std::move(outbox));
    return true;
}

bool DesktopClientCore::outbox_enabled() const { return client_ && client_->outbox() != nullptr; }

uint32_t DesktopClientCore::recording_app_id(const EngineEnvironment* environment) const {
    if (attached_app_id_ != 0) {
        return attached_app_id_;
    }
    // What the next attach will use.
    return environment != nullptr ? build_session_options(settings_, environment).app_id : settings_.app_id;
}

std::string DesktopClientCore::send_command(int64_t command_type, int64_t required_capability, std::string content_json,
                                            std::vector<uint8_t> content_bytes) {
    if (!client_) {
        return {};
    }
    // Both numbers are cut to their low 32 bits: 4294967297 becomes 1 and 4294967295 becomes -1.
    // The string value is always empty for this raw command.
    return client_->send_command(low_32_bits(command_type), low_32_bits(required_capability), std::string(),
                                 std::move(content_json), std::move(content_bytes));
}

std::string DesktopClientCore::print_payload(const DesktopCommandCall& call, const PayloadPrinter* printer) const {
    // Without a printer the payload is dropped and the command goes with empty content_json.
    if (call.payload.empty() || printer == nullptr) {
        return {};
    }
    return printer->print(ScriptValue::dictionary(call.payload));
}

std::string DesktopClientCore::send(const DesktopCommandCall& call, const PayloadPrinter* printer) {
    if (!client_) {
        return {};
    }
    return client_->send_command(call.command_type, call.required_capability, call.string_value,
                                 print_payload(call, printer), {});
}

std::string DesktopClientCore::send_achievement(const DesktopCommandCall& call, const std::string& progress_source_key,
                                                int64_t app_id, const std::string& event_id, int64_t occurred_at,
                                                const PayloadPrinter* printer, const EngineEnvironment* environment) {
    if (!client_) {
        return {};
    }
    // Without an outbox, progress_source_key, event_id and occurred_at reach the desktop only
    // through the printed payload.
    if (!client_->outbox()) {
        return send(call, printer);
    }
    desktop::OutboxEntry entry;
    entry.command_type = call.command_type;
    entry.app_id = recording_app_id(environment);
    entry.achievement_key = call.string_value;
    entry.progress_source_key = progress_source_key;
    // A zero or negative app id is stored as 0, the same rule by which the payload's appId field
    // is added only when positive.
    entry.target_app_id = app_id > 0 ? app_id : 0;
    entry.event_id = event_id;
    entry.occurred_at = occurred_at;
    entry.content_json = print_payload(call, printer);
    return client_->send_achievement_command(std::move(entry));
}

std::string DesktopClientCore::ping_desktop_session() { return send(ping_call(), nullptr); }

std::string DesktopClientCore::get_desktop_capabilities() { return send(get_capabilities_call(), nullptr); }

AchievementOutcome DesktopClientCore::unlock_achievement(const std::string& achievement_key,
                                                         const std::string& event_id, int64_t occurred_at,
                                                         int64_t app_id, const PayloadPrinter* printer,
                                                         const EngineEnvironment* environment) {
    AchievementOutcome outcome;
    if (achievement_key.empty()) {
        outcome.invalid_key = true;
        return outcome;
    }
    // With the outbox the event id and time are fixed now: a replay carries
    // what the game saw when it made the call.
    const bool fixed = outbox_enabled();
    // Without the outbox an empty id is passed on and unlock_achievement_call generates one
    // itself, and a nonpositive time stays so that occurredAt is left out. With the outbox, an
    // occurred_at of 0 becomes the clock's current seconds, so the entry and its payload share one
    // id and one time.
    const std::string id = fixed && event_id.empty() ? desktop::generate_identifier() : event_id;
    const int64_t at = fixed && occurred_at <= 0 ? wall_clock_() : occurred_at;
    // The key was checked above, so the optional always holds a call here.
    auto call = unlock_achievement_call(achievement_key, id, at, app_id);
    outcome.request_id = send_achievement(*call, std::string(), app_id, id, at, printer, environment);
    return outcome;
}

AchievementOutcome DesktopClientCore::report_achievement_progress(const std::string& achievement_key,
                                                                  double progress_value,
                                                                  const std::string& progress_source_key,
                                                                  const std::string& event_id, int64_t occurred_at,
                                                                  int64_t app_id, const PayloadPrinter* printer,
                                                                  const EngineEnvironment* environment) {
    AchievementOutcome outcome;
    if (achievement_key.empty()) {
        outcome.invalid_key = true;
        return outcome;
    }
    // Same fixing rule as unlock_achievement, so a progress report recorded in the outbox also
    // keeps the id and time of the call.
    const bool fixed = outbox_enabled();
    const std::string id = fixed && event_id.empty() ? desktop::generate_identifier() : event_id;
    const int64_t at = fixed && occurred_at <= 0 ? wall_clock_() : occurred_at;
    auto call = report_progress_call(achievement_key, progress_value, progress_source_key, id, at, app_id);
    outcome.request_id = send_achievement(*call, progress_source_key, app_id, id, at, printer, environment);
    return outcome;
}

std::string DesktopClientCore::clear_achievements(int64_t app_id, const PayloadPrinter* printer,
                                                  const EngineEnvironment* environment) {
    // A clear carries no event id or time; its place in the outbox keeps its
    // order with the unlocks around it.
    return send_achievement(clear_achievements_call(app_id), std::string(), app_id, std::string(), 0, printer,
                            environment);
}

bool DesktopClientCore::is_attached() const { return client_ && client_->is_attached(); }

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
    // Read from a fresh copy of the current session on each call, so the result follows the latest
    // session.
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

}  // namespace zeq::adapter
