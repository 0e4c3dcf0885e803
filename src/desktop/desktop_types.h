#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/sdk_error.h"
#include "desktop/sdk_version.h"

namespace zeq::desktop {

// The parameters of one attach attempt.
struct DesktopSessionOptions {
    std::string environment = "prod";
    std::string pipe_endpoint_override;
    std::string desktop_path_override;
    uint32_t app_id = 0;
    std::string executable_path;
    uint32_t process_id = 0;  // 0: the session client fills in the current process id
    std::string sdk_version = kSdkVersion;
    std::string engine = "godot";
    std::string engine_version = "3.6.2";
    bool launch_desktop_if_needed = true;
    bool reconnect_automatically = true;
    int64_t attach_timeout_ms = 5000;
    int64_t command_timeout_ms = 30000;
};

// Field numbers of the desktop's capability set.
namespace capability {
inline constexpr int32_t kNone = 0;
inline constexpr int32_t kAchievements = 1;
inline constexpr int32_t kUserContext = 3;
inline constexpr int32_t kHostedBootstrap = 4;
inline constexpr int32_t kAntiAddiction = 6;
inline constexpr int32_t kLyingBottle = 7;
inline constexpr int32_t kCloudArchive = 8;
inline constexpr int32_t kLeaderboard = 9;
inline constexpr int32_t kShare = 10;
}  // namespace capability

// Command types the library issues itself.
namespace command_type {
inline constexpr int32_t kPingDesktopSession = 1;
inline constexpr int32_t kUnlockAchievement = 2;
inline constexpr int32_t kReportAchievementProgress = 3;
inline constexpr int32_t kGetDesktopCapabilities = 5;
inline constexpr int32_t kClearAchievements = 16;
}  // namespace command_type

struct DesktopUserProfile {
    std::string nickname;
    std::string display_tag;
    bool avatar_available = false;
    std::string avatar_version;
};

// The library's copy of an attached session; empty when there is none.
struct DesktopSessionSnapshot {
    std::string desktop_session_id;
    std::string user_id;
    std::string account_id;
    std::string login_state;
    uint32_t app_id = 0;
    std::unordered_map<int32_t, bool> capabilities;  // capability field number -> granted
    std::string validated_executable_path;
    std::string install_root;
    std::string message;
    DesktopUserProfile user_profile;
    std::string channel_state;
    std::string attach_state;
    std::string attach_source;
    std::string anti_addiction_status_json;
    std::string anti_addiction_event_json;
    std::string desktop_protocol_version;
};

struct DesktopCommandResult {
    std::string request_id;
    bool success = false;
    std::string code;
    std::string message;
    std::string content_json;
    std::vector<uint8_t> content_bytes;
};

// One command accepted for sending.
struct DesktopCommandRequest {
    std::string request_id;
    int32_t command_type = 0;
    int32_t required_capability = 0;
    std::string string_value;
    std::string content_json;
    std::vector<uint8_t> content_bytes;
};

enum class DesktopServerMessageKind : int32_t {
    attached = 0,
    command_result = 1,
    detached = 2,
    error = 3,
    anti_addiction_changed = 4,
};

// The decoded form of one server message; only the fields of `kind` are meaningful.
struct DesktopServerMessage {
    DesktopServerMessageKind kind = DesktopServerMessageKind::attached;
    DesktopSessionSnapshot session;
    DesktopCommandResult result;
    std::string detach_reason;
    SdkError error;
    std::string anti_addiction_status_json;
    std::string anti_addiction_event_json;
};

}  // namespace zeq::desktop
