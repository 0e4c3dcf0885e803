/*
 * Builds the dictionaries scripts receive from session snapshots, command results and errors. Each
 * builder lists its entries in a fixed literal order, and that order is the key order scripts see,
 * because a dictionary ScriptValue keeps insertion order. Capabilities are reported twice: once as
 * one boolean per named field number from the table below, then as the sorted list of every
 * granted number, named or not.
 */
#include "adapter/script_dictionaries.h"

#include <algorithm>
#include <vector>

namespace zeq::adapter {
namespace {

namespace cap = desktop::capability;

// One script-facing key and the capability field number it reports; the table's order is the key
// order in the dictionary.
struct NamedCapability {
    const char* key;
    int32_t field_number;
};

// Field 2 is reserved by the protocol and field 5 is unused; neither has a name.
constexpr NamedCapability kNamedCapabilities[] = {
    {"achievements", cap::kAchievements},        {"user_context", cap::kUserContext},
    {"hosted_bootstrap", cap::kHostedBootstrap}, {"anti_addiction", cap::kAntiAddiction},
    {"lying_bottle", cap::kLyingBottle},         {"cloud_archive", cap::kCloudArchive},
    {"leaderboard", cap::kLeaderboard},          {"share", cap::kShare},
};

// A field number missing from the map and one mapped to false both read as not granted.
bool granted(const std::unordered_map<int32_t, bool>& capabilities, int32_t field_number) {
    auto it = capabilities.find(field_number);
    return it != capabilities.end() && it->second;
}

ScriptValue text(const std::string& value) { return ScriptValue::text(value); }

}  // namespace

// A granted number with no name, such as 42, appears only in enabled_field_numbers; a named number
// that is absent still gets its key, set to false.
ScriptValue capabilities_dictionary(const std::unordered_map<int32_t, bool>& capabilities) {
    ScriptEntries entries;
    for (const NamedCapability& named : kNamedCapabilities) {
        entries.push_back({named.key, ScriptValue::boolean(granted(capabilities, named.field_number))});
    }
    // The map's own order means nothing; ascending order keeps results stable.
    std::vector<int32_t> enabled;
    for (const auto& [field_number, flag] : capabilities) {
        if (flag) {
            enabled.push_back(field_number);
        }
    }
    // Iteration over the map may give e.g. 9, 1, 3; sorting turns that into [1, 3, 9] on every
    // run.
    std::sort(enabled.begin(), enabled.end());
    entries.push_back({"enabled_field_numbers", ScriptValue::integers(std::move(enabled))});
    return ScriptValue::dictionary(std::move(entries));
}

// The profile is built as its own dictionary and nested under "user_profile"; app_id is widened to
// int64 for the integer kind.
ScriptValue session_dictionary(const desktop::DesktopSessionSnapshot& s) {
    const desktop::DesktopUserProfile& profile = s.user_profile;
    ScriptValue user_profile = ScriptValue::dictionary({
        {"nickname", text(profile.nickname)},
        {"display_tag", text(profile.display_tag)},
        {"avatar_available", ScriptValue::boolean(profile.avatar_available)},
        {"avatar_version", text(profile.avatar_version)},
    });
    // The anti-addiction texts go out as json_value so the engine layer parses them, while every
    // other string field stays plain text.
    return ScriptValue::dictionary({
        {"desktop_session_id", text(s.desktop_session_id)},
        {"user_id", text(s.user_id)},
        {"account_id", text(s.account_id)},
        {"login_state", text(s.login_state)},
        {"app_id", ScriptValue::integer(static_cast<int64_t>(s.app_id))},
        {"capabilities", capabilities_dictionary(s.capabilities)},
        {"validated_executable_path", text(s.validated_executable_path)},
        {"install_root", text(s.install_root)},
        {"message", text(s.message)},
        {"user_profile", std::move(user_profile)},
        {"channel_state", text(s.channel_state)},
        {"attach_state", text(s.attach_state)},
        {"attach_source", text(s.attach_source)},
        {"anti_addiction_status", ScriptValue::json_value(s.anti_addiction_status_json)},
        {"anti_addiction_event", ScriptValue::json_value(s.anti_addiction_event_json)},
        {"desktop_protocol_version", text(s.desktop_protocol_version)},
    });
}

// content_json is sent as plain text, not json_value, so scripts receive the raw string and parse
// it themselves; content_bytes arrives as a byte array.
ScriptValue command_result_dictionary(const desktop::DesktopCommandResult& result) {
    return ScriptValue::dictionary({
        {"request_id", text(result.request_id)},
        {"success", ScriptValue::boolean(result.success)},
        {"code", text(result.code)},
        {"message", text(result.message)},
        {"content_json", text(result.content_json)},
        {"content_bytes", ScriptValue::bytes(result.content_bytes)},
    });
}

// Same first four keys as the fixed key refusal below, plus the two state keys taken from the
// error.
ScriptValue error_dictionary(const desktop::SdkError& error) {
    return ScriptValue::dictionary({
        {"code", text(error.code)},
        {"message", text(error.message)},
        {"category", text(error.category)},
        {"retryable", ScriptValue::boolean(error.retryable)},
        {"channel_state", text(error.channel_state)},
        {"attach_state", text(error.attach_state)},
    });
}

// A fixed, non-retryable validation error made without any session state, so unlike
// error_dictionary it has no channel_state or attach_state keys.
ScriptValue invalid_achievement_key_dictionary() {
    return ScriptValue::dictionary({
        {"code", text("INVALID_INPUT")},
        {"message", text("Achievement key is required")},
        {"category", text("validation")},
        {"retryable", ScriptValue::boolean(false)},
    });
}

}  // namespace zeq::adapter
