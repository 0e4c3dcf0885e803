#pragma once

#include <cstdint>
#include <string>

#include "adapter/engine_environment.h"
#include "desktop/desktop_types.h"

namespace zeq::adapter {

inline constexpr const char* kEngineName = "godot";
// The engine version the library is built for, not the one that runs it.
inline constexpr const char* kEngineVersion = "3.6.2";
inline constexpr int64_t kAttachTimeoutMs = 5000;
inline constexpr int64_t kCommandTimeoutMs = 30000;

// What `configure` stores on the node, already normalised.
struct DesktopClientSettings {
    uint32_t app_id = 0;  // 0: not configured
    std::string environment = "prod";
    bool launch_desktop_if_needed = true;
    bool reconnect_automatically = true;
    std::string pipe_endpoint_override;
    std::string desktop_path_override;
};

// app_id outside 1..4294967295 becomes 0; the environment is lower-cased
// (ASCII letters) and anything but "dev" or "preview" becomes "prod"; the
// rest is kept as given.
DesktopClientSettings normalise_settings(int64_t app_id, const std::string& environment, bool launch_desktop_if_needed,
                                         bool reconnect_automatically, std::string pipe_endpoint_override,
                                         std::string desktop_path_override);

// The options of one attach, built anew each time from the settings and the
// engine (command line, environment, executable path). `environment` is null
// when the engine has no OS singleton.
desktop::DesktopSessionOptions build_session_options(const DesktopClientSettings& settings,
                                                     const EngineEnvironment* environment);

}  // namespace zeq::adapter
