#pragma once

// The dictionaries scripts receive, with their keys in the order scripts see.

#include <cstdint>
#include <unordered_map>

#include "adapter/script_value.h"
#include "desktop/desktop_types.h"
#include "desktop/sdk_error.h"

namespace zeq::adapter {

// Named flags for the capability field numbers (1, 3, 4, 6..10) plus
// "enabled_field_numbers": every granted field number, in ascending order.
ScriptValue capabilities_dictionary(const std::unordered_map<int32_t, bool>& capabilities);

// The attached session; the anti-addiction texts follow the JSON value rule.
ScriptValue session_dictionary(const desktop::DesktopSessionSnapshot& snapshot);

ScriptValue command_result_dictionary(const desktop::DesktopCommandResult& result);

// An error of the session client, with its channel and attach states.
ScriptValue error_dictionary(const desktop::SdkError& error);

// The node's own refusal of an empty achievement key (no state keys).
ScriptValue invalid_achievement_key_dictionary();

}  // namespace zeq::adapter
