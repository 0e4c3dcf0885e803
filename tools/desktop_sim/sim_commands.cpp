/*
 * Executes one client command against the session's view and the shared achievement store, and
 * fills the protobuf response with a success flag, a code, a message and a JSON body. run_command
 * copies the request id, then rejects in a fixed order: a missing achievements grant, unparsable
 * content_json, then a missing achievement key. Only after those checks does it dispatch on the
 * command type. Unlock and progress consult the store's per-event delivery count first, so a
 * repeated eventId is answered from stored state instead of being applied again.
 */
#include "desktop_sim/sim_commands.h"

#include <cmath>

#include "desktop_session.pb.h"
#include "desktop_sim/json_text.h"
#include "desktop_sim/sim_log.h"

namespace zeq::desktop_sim {
namespace {

namespace pb = velto::desktop::sdk::session;

// Field numbers of the capability set, matching the achievements and user_context entries of the
// capability table; run_command looks them up in session.capabilities.
constexpr int32_t kAchievements = 1;
constexpr int32_t kUserContext = 3;

// Values of request.command() after the int32 cast in run_command; any other value falls to
// UNSUPPORTED_COMMAND.
enum CommandType : int32_t {
    kPing = 1,
    kUnlock = 2,
    kProgress = 3,
    kCapabilities = 5,
    kClear = 16,
    kUserProfile = 22,
    // The simulator's own: the achievement event ids it received, for tests.
    kEventLog = 1000,
};

void set_result(pb::DesktopSessionCommandResponse& response, bool success, const std::string& code,
                const std::string& message, const std::string& content_json) {
    response.set_success(success);
    response.set_code(code);
    response.set_message(message);
    response.set_content_json(content_json);
}

void succeed(pb::DesktopSessionCommandResponse& response, const std::string& message, const std::string& content_json) {
    set_result(response, true, "OK", message, content_json);
}

// The payload's "appId" when it is a whole number in range, else the session's app.
uint32_t app_for(const JsonObject& content, uint32_t session_app) {
    auto it = content.find("appId");
    if (it == content.end() || it->second.kind != JsonMember::Kind::number) {
        return session_app;
    }
    const double value = it->second.number;
    // Only integral values from 1 to the uint32 maximum are accepted: 42.0 gives 42, while 0, -3,
    // 42.5 or 5e9 fall back to the session's app.
    if (value >= 1.0 && value <= 4294967295.0 && std::floor(value) == value) {
        return static_cast<uint32_t>(value);
    }
    return session_app;
}

void add_string_member(JsonObjectWriter& writer, const JsonObject& content, const char* key) {
    auto it = content.find(key);
    if (it != content.end() && it->second.kind == JsonMember::Kind::string) {
        writer.add_string(key, it->second.text);
    }
}

// True when the payload's "eventId" arrived before: the event was applied
// then and is only acknowledged now.
bool repeated_event(const SessionView& session, AchievementStore& store, uint32_t app, const JsonObject& content) {
    auto it = content.find("eventId");
    if (it == content.end() || it->second.kind != JsonMember::Kind::string || it->second.text.empty()) {
        return false;
    }
    // record_event is called for every eventId, including its first arrival, and the returned
    // delivery count decides: 1 the first time, 2 or more on repeats. An absent, non-string or
    // empty eventId is never recorded.
    const int64_t deliveries = store.record_event(session.user_id, app, it->second.text);
    if (deliveries > 1) {
        sim_log("event " + printable(it->second.text) + " repeated (" + std::to_string(deliveries) +
                " deliveries), applied once");
    }
    return deliveries > 1;
}

void unlock(const SessionView& session, AchievementStore& store, const std::string& key, const JsonObject& content,
            pb::DesktopSessionCommandResponse& response) {
    const uint32_t app = app_for(content, session.app_id);
    // A repeated event was applied when it first came; it is answered the same way again.
    const bool repeated = repeated_event(session, store, app, content);
    // The short-circuit keeps a repeated event from calling store.unlock, so newlyUnlocked is
    // false for it; store.unlock also reports false when the key was already unlocked.
    const bool newly = !repeated && store.unlock(session.user_id, app, key);
    AchievementState state;
    store.find(session.user_id, app, key, state);
    JsonObjectWriter writer;
    writer.add_string("achievementKey", key)
        .add_integer("appId", app)
        .add_bool("unlocked", state.unlocked)
        .add_bool("newlyUnlocked", newly);
    add_string_member(writer, content, "eventId");
    if (repeated) {
        writer.add_bool("eventRepeated", true);
    }
    succeed(response, newly ? "Achievement unlocked" : "Achievement was already unlocked", writer.text());
}

void progress(const SessionView& session, AchievementStore& store, const std::string& key, const JsonObject& content,
              pb::DesktopSessionCommandResponse& response) {
    // progressValue must be present, finite and non-negative. It is checked before the event is
    // recorded, so a rejected request never counts as a delivery.
    auto value = content.find("progressValue");
    if (value == content.end() || value->second.kind != JsonMember::Kind::number ||
        !std::isfinite(value->second.number) || value->second.number < 0.0) {
        set_command_failure(response, "INVALID_PROGRESS_VALUE", "progressValue must be a number of 0 or more");
        return;
    }
    const uint32_t app = app_for(content, session.app_id);
    const bool repeated = repeated_event(session, store, app, content);
    ProgressOutcome outcome;
    // A repeated event reads the stored progress and unlocked state instead of reporting again, so
    // the store is left unchanged and the reply echoes the current values.
    if (repeated) {
        AchievementState state;
        store.find(session.user_id, app, key, state);
        outcome.progress = state.progress;
        outcome.unlocked = state.unlocked;
    } else {
        outcome = store.report_progress(session.user_id, app, key, value->second.number);
    }
    JsonObjectWriter writer;
    // progressValue is the stored result while reportedValue is what this request sent; on a
    // repeated event the two can differ.
    writer.add_string("achievementKey", key)
        .add_integer("appId", app)
        .add_number("progressValue", outcome.progress)
        .add_number("reportedValue", value->second.number)
        .add_bool("unlocked", outcome.unlocked)
        .add_bool("newlyUnlocked", outcome.newly_unlocked);
    add_string_member(writer, content, "progressSourceKey");
    add_string_member(writer, content, "eventId");
    if (repeated) {
        writer.add_bool("eventRepeated", true);
    }
    succeed(response, "Progress recorded", writer.text());
}

std::string capabilities_json(const CapabilitySet& granted) {
    JsonObjectWriter writer;
    // The enabled list is built by hand as a JSON array of field numbers: with 1 and 3 granted it
    // ends as [1,3]. The comma is added only once something follows the opening bracket.
    std::string enabled = "[";
    size_t count = 0;
    const CapabilityName* names = capability_names(count);
    for (size_t i = 0; i < count; ++i) {
        const bool on = granted.count(names[i].field_number) != 0;
        writer.add_bool(names[i].json_name, on);
        if (on) {
            enabled += (enabled.size() > 1 ? "," : "") + std::to_string(names[i].field_number);
        }
    }
    writer.add_raw("enabledFieldNumbers", enabled + "]");
    return writer.text();
}

// {"distinctEvents":N,"deliveries":M,"events":{"<event id>":deliveries,...}}
std::string event_log_json(const std::map<std::string, int64_t>& events) {
    JsonObjectWriter counts;
    int64_t deliveries = 0;
    // The map iterates in key order, so event ids come out sorted; events a:2 and b:1 give
    // distinctEvents 2 and deliveries 3.
    for (const auto& entry : events) {
        counts.add_integer(entry.first, entry.second);
        deliveries += entry.second;
    }
    return JsonObjectWriter()
        .add_integer("distinctEvents", static_cast<int64_t>(events.size()))
        .add_integer("deliveries", deliveries)
        .add_raw("events", counts.text())
        .text();
}

std::string profile_json(const SessionView& session) {
    return JsonObjectWriter()
        .add_string("userId", session.user_id)
        .add_string("accountId", session.account_id)
        .add_string("nickname", session.nickname)
        .add_string("displayTag", session.display_tag)
        .add_bool("avatarAvailable", false)
        .add_string("avatarVersion", "")
        .text();
}

}  // namespace

void set_command_failure(pb::DesktopSessionCommandResponse& response, const std::string& code,
                         const std::string& message) {
    set_result(response, false, code, message, std::string());
}

void run_command(const SessionView& session, AchievementStore& store, const pb::DesktopSessionCommandRequest& request,
                 pb::DesktopSessionCommandResponse& response) {
    // The request id is copied before any check, so every rejection below still carries it.
    response.set_request_id(request.request_id());
    // No command here fills content_bytes, so it is cleared to keep a reused response from
    // carrying bytes from an earlier answer.
    response.clear_content_bytes();
    const int32_t type = static_cast<int32_t>(request.command());
    const bool achievements = type == kUnlock || type == kProgress || type == kClear;
    const std::string& key = request.string_value();

    // Unlock, progress and clear need the achievements grant, checked before the payload is
    // parsed. The event log is not gated; the user profile checks its own grant in its case.
    if (achievements && session.capabilities.count(kAchievements) == 0) {
        set_command_failure(response, "CAPABILITY_NOT_GRANTED", "Achievements are not granted");
        return;
    }
    JsonObject content;
    std::string json_error;
    // Only achievement commands and the event log read content_json. An empty string is accepted
    // and leaves content empty, so app_for falls back to the session app.
    if ((achievements || type == kEventLog) && !request.content_json().empty() &&
        !parse_json_object(request.content_json(), content, json_error)) {
        set_command_failure(response, "INVALID_CONTENT_JSON", "content_json is not a JSON object: " + json_error);
        return;
    }
    // Clear works on the whole app and needs no key, unlike unlock and progress.
    if ((type == kUnlock || type == kProgress) && key.empty()) {
        set_command_failure(response, "ACHIEVEMENT_KEY_REQUIRED", "An achievement key is required");
        return;
    }

    switch (type) {
    case kPing:
        succeed(response, "pong",
                JsonObjectWriter().add_bool("pong", true).add_string("desktopSessionId", session.session_id).text());
        return;
    case kUnlock:
        unlock(session, store, key, content, response);
        return;
    case kProgress:
        progress(session, store, key, content, response);
        return;
    case kCapabilities:
        succeed(response, "Capabilities", capabilities_json(session.capabilities));
        return;
    case kClear: {
        const uint32_t app = app_for(content, session.app_id);
        const size_t cleared = store.clear(session.user_id, app);
        succeed(
            response, "Achievements cleared",
            JsonObjectWriter().add_integer("appId", app).add_integer("cleared", static_cast<int64_t>(cleared)).text());
        return;
    }
    case kEventLog:
        // The event log is read for the session user and the payload's app, or the session app
        // when appId is absent or invalid.
        succeed(response, "Event log", event_log_json(store.events(session.user_id, app_for(content, session.app_id))));
        return;
    case kUserProfile:
        if (session.capabilities.count(kUserContext) == 0) {
            set_command_failure(response, "CAPABILITY_NOT_GRANTED", "User context is not granted");
            return;
        }
        succeed(response, "User profile", profile_json(session));
        return;
    // An unknown type gets a normal reply with success false rather than a closed connection.
    default:
        set_command_failure(response, "UNSUPPORTED_COMMAND",
                            "Command type " + std::to_string(type) + " is not supported by the desktop simulator");
        return;
    }
}

}  // namespace zeq::desktop_sim
