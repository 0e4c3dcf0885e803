/*
 * Builds the DesktopCommandCall for each script command: a fixed command type and capability, the
 * achievement key as the string value, and payload fields in the order they are pushed. The two
 * achievement builders refuse an empty key by returning no value. Both achievement builders share
 * append_event_fields, so their payloads always end with eventId, followed by occurredAt and appId
 * only when those are positive.
 */
#include "adapter/desktop_command_calls.h"

#include "desktop/desktop_types.h"
#include "desktop/identifier.h"

namespace zeq::adapter {
namespace {

namespace cmd = desktop::command_type;
namespace cap = desktop::capability;

// The fields both achievement payloads end with.
void append_event_fields(ScriptEntries& payload, const std::string& event_id, int64_t occurred_at, int64_t app_id) {
    // An empty id is replaced when the call is built, so two builds of the same unlock carry
    // different ids.
    payload.push_back({"eventId", ScriptValue::text(event_id.empty() ? desktop::generate_identifier() : event_id)});
    // A time of 0 or below is left out of the payload entirely.
    if (occurred_at > 0) {
        payload.push_back({"occurredAt", ScriptValue::integer(occurred_at)});
    }
    if (app_id > 0) {
        payload.push_back({"appId", ScriptValue::integer(app_id)});
    }
}

}  // namespace

int32_t low_32_bits(int64_t value) {
    // Masking through the unsigned 64-bit form keeps the low 32 bits for negative input too: -1
    // stays -1, and 4294967298 becomes 2.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xffffffffULL));
}

DesktopCommandCall ping_call() {
    DesktopCommandCall call;
    call.command_type = cmd::kPingDesktopSession;
    call.required_capability = cap::kNone;
    return call;
}

DesktopCommandCall get_capabilities_call() {
    DesktopCommandCall call;
    call.command_type = cmd::kGetDesktopCapabilities;
    call.required_capability = cap::kNone;
    return call;
}

std::optional<DesktopCommandCall> unlock_achievement_call(const std::string& achievement_key,
                                                          const std::string& event_id, int64_t occurred_at,
                                                          int64_t app_id) {
    if (achievement_key.empty()) {
        return std::nullopt;
    }
    DesktopCommandCall call;
    call.command_type = cmd::kUnlockAchievement;
    call.required_capability = cap::kAchievements;
    call.string_value = achievement_key;
    append_event_fields(call.payload, event_id, occurred_at, app_id);
    return call;
}

std::optional<DesktopCommandCall> report_progress_call(const std::string& achievement_key, double progress_value,
                                                       const std::string& progress_source_key,
                                                       const std::string& event_id, int64_t occurred_at,
                                                       int64_t app_id) {
    if (achievement_key.empty()) {
        return std::nullopt;
    }
    DesktopCommandCall call;
    call.command_type = cmd::kReportAchievementProgress;
    call.required_capability = cap::kAchievements;
    call.string_value = achievement_key;
    // progressValue comes first, unchecked for range, then progressSourceKey only when it is
    // nonempty, then the event fields.
    call.payload.push_back({"progressValue", ScriptValue::real(progress_value)});
    if (!progress_source_key.empty()) {
        call.payload.push_back({"progressSourceKey", ScriptValue::text(progress_source_key)});
    }
    append_event_fields(call.payload, event_id, occurred_at, app_id);
    return call;
}

DesktopCommandCall clear_achievements_call(int64_t app_id) {
    DesktopCommandCall call;
    call.command_type = cmd::kClearAchievements;
    call.required_capability = cap::kAchievements;
    // A clear carries no eventId; without a positive app id its payload has no keys and is sent as
    // empty content_json.
    if (app_id > 0) {
        call.payload.push_back({"appId", ScriptValue::integer(app_id)});
    }
    return call;
}

}  // namespace zeq::adapter
