#pragma once

#include <string>

namespace zeq::desktop {

// The error record of the desktop side. An empty code means "no error".
struct SdkError {
    std::string code;
    std::string message;
    std::string category;  // "validation", "runtime" or "channel" when the library raises it
    bool retryable = false;
    std::string channel_state;
    std::string attach_state;

    bool empty() const { return code.empty(); }
};

namespace error_codes {
inline constexpr const char* kAppIdRequired = "APP_ID_REQUIRED";
inline constexpr const char* kExecutablePathRequired = "EXECUTABLE_PATH_REQUIRED";
inline constexpr const char* kInvalidProtobufPayload = "INVALID_PROTOBUF_PAYLOAD";
inline constexpr const char* kUnsupportedPlatform = "UNSUPPORTED_PLATFORM";
inline constexpr const char* kDesktopSessionRequired = "DESKTOP_SESSION_REQUIRED";
inline constexpr const char* kDesktopProtocolIncompatible = "DESKTOP_PROTOCOL_INCOMPATIBLE";
inline constexpr const char* kDesktopSessionBridgeError = "DESKTOP_SESSION_BRIDGE_ERROR";
inline constexpr const char* kDesktopSessionCapabilityMissing = "DESKTOP_SESSION_CAPABILITY_MISSING";
}  // namespace error_codes

namespace error_categories {
inline constexpr const char* kValidation = "validation";
inline constexpr const char* kRuntime = "runtime";
inline constexpr const char* kChannel = "channel";
}  // namespace error_categories

// True when trying again cannot help: category "validation", or one of the
// codes that name a permanent refusal. Comparisons are exact.
bool is_non_retryable(const SdkError& error);

// Builds an error with empty states and `retryable` derived from the rule above.
SdkError make_sdk_error(std::string code, std::string message, std::string category);

// "DESKTOP_SESSION_REQUIRED" / "channel" / retryable with the given message.
SdkError make_channel_error(std::string message);

}  // namespace zeq::desktop
