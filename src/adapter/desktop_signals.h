#pragma once

// The signals of ZEQDesktopClient and how each queued session event becomes
// one of them.

#include <optional>
#include <string>
#include <vector>

#include "adapter/script_value.h"
#include "desktop/desktop_session_client.h"

namespace zeq::adapter {

struct SignalParameter {
    const char* name;
    // integer, text or dictionary; each edition names its engine's type code.
    ScriptValue::Kind type;
};

struct SignalDeclaration {
    const char* name;
    std::vector<SignalParameter> parameters;
};

namespace signal_names {
inline constexpr const char* kConnectionStateChanged = "connection_state_changed";
inline constexpr const char* kDesktopAttached = "desktop_attached";
inline constexpr const char* kCommandCompleted = "command_completed";
inline constexpr const char* kDesktopNotificationReceived = "desktop_notification_received";
inline constexpr const char* kAntiAddictionChanged = "anti_addiction_changed";
inline constexpr const char* kDesktopDetached = "desktop_detached";
inline constexpr const char* kSdkError = "sdk_error";
}  // namespace signal_names

// In registration order.
const std::vector<SignalDeclaration>& desktop_client_signals();

struct SignalEmission {
    const char* signal = nullptr;
    std::vector<ScriptValue> arguments;
};

// The signal for one event; empty for an event kind the node does not know.
std::optional<SignalEmission> signal_for_event(const desktop::DesktopSessionEvent& event);

}  // namespace zeq::adapter
