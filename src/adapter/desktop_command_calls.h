#pragma once

// The commands the node's script methods send, as plain data: command type,
// required capability, string value and the JSON payload's fields in order.

#include <cstdint>
#include <optional>
#include <string>

#include "adapter/script_value.h"

namespace zeq::adapter {

struct DesktopCommandCall {
    int32_t command_type = 0;
    int32_t required_capability = 0;
    std::string string_value;
    // Printed with the engine's JSON printer into content_json; a payload
    // without keys is sent as an empty content_json.
    ScriptEntries payload;
};

// An int argument used as a command type or capability field number: its low
// 32 bits, as a signed value.
int32_t low_32_bits(int64_t value);

DesktopCommandCall ping_call();
DesktopCommandCall get_capabilities_call();

// Empty when the key is empty (no trimming: a key of blanks is accepted).
// An empty event_id is replaced by a fresh identifier.
std::optional<DesktopCommandCall> unlock_achievement_call(const std::string& achievement_key,
                                                          const std::string& event_id, int64_t occurred_at,
                                                          int64_t app_id);
std::optional<DesktopCommandCall> report_progress_call(const std::string& achievement_key, double progress_value,
                                                       const std::string& progress_source_key,
                                                       const std::string& event_id, int64_t occurred_at,
                                                       int64_t app_id);
DesktopCommandCall clear_achievements_call(int64_t app_id);

}  // namespace zeq::adapter
