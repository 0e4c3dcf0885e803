/*
 * Builds the fixed table of desktop client signals with their typed parameters, and maps each
 * desktop session event to one signal and its argument values. The table is returned by reference
 * in registration order. signal_for_event picks the signal by event kind and converts the event's
 * fields with the dictionary helpers. Each emission's arguments therefore line up in count and
 * type with the parameters declared for the same signal name.
 */
#include "adapter/desktop_signals.h"

#include "adapter/script_dictionaries.h"

namespace zeq::adapter {

const std::vector<SignalDeclaration>& desktop_client_signals() {
    using namespace signal_names;
    constexpr auto kInt = ScriptValue::Kind::integer;
    constexpr auto kString = ScriptValue::Kind::text;
    constexpr auto kDictionary = ScriptValue::Kind::dictionary;
    // A function-local static is built on the first call only, so every caller gets a reference to
    // the same vector, which lives until program exit.
    static const std::vector<SignalDeclaration> signals = {
        {kConnectionStateChanged, {{"state", kInt}, {"reason", kString}}},
        {kDesktopAttached, {{"session", kDictionary}}},
        {kCommandCompleted, {{"request_id", kString}, {"result", kDictionary}}},
        {kDesktopNotificationReceived, {{"result", kDictionary}}},
        {kAntiAddictionChanged, {{"status", kDictionary}, {"event", kDictionary}}},
        {kDesktopDetached, {{"reason", kString}}},
        {kSdkError, {{"error", kDictionary}}},
    };
    return signals;
}

std::optional<SignalEmission> signal_for_event(const desktop::DesktopSessionEvent& event) {
    using Kind = desktop::DesktopSessionEventKind;
    using namespace signal_names;
    switch (event.kind) {
    case Kind::state_changed:
        return SignalEmission{kConnectionStateChanged,
                              {ScriptValue::integer(event.state), ScriptValue::text(event.reason)}};
    case Kind::attached:
        return SignalEmission{kDesktopAttached, {session_dictionary(event.session)}};
    case Kind::command_completed:
        return SignalEmission{kCommandCompleted,
                              {ScriptValue::text(event.result.request_id), command_result_dictionary(event.result)}};
    case Kind::notification:
        return SignalEmission{kDesktopNotificationReceived, {command_result_dictionary(event.result)}};
    case Kind::anti_addiction_changed:
        // Both anti-addiction texts go through json_object, so each argument is a dictionary, as
        // the two kDictionary parameters declared above require.
        return SignalEmission{kAntiAddictionChanged,
                              {ScriptValue::json_object(event.anti_addiction_status_json),
                               ScriptValue::json_object(event.anti_addiction_event_json)}};
    case Kind::detached:
        return SignalEmission{kDesktopDetached, {ScriptValue::text(event.reason)}};
    case Kind::error:
        return SignalEmission{kSdkError, {error_dictionary(event.error)}};
    }
    return std::nullopt;
}

}  // namespace zeq::adapter
