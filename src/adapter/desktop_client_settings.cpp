/*
 * Normalises what configure receives and builds the options of each attach from those settings
 * plus what the engine reports. normalise_settings runs once per configure. build_session_options
 * runs at every attach and also whenever an outbox entry needs an app id before any attach. App id
 * lookup waits until build_session_options, so the command line and environment variables are read
 * fresh each time.
 */
#include "adapter/desktop_client_settings.h"

#include <utility>

#include "adapter/app_id.h"
#include "desktop/sdk_version.h"

namespace zeq::adapter {
namespace {

// The C library's single-byte rule in the "C" locale: ASCII letters only, so
// the result never depends on the process locale.
std::string lower_ascii(std::string text) {
    // For example "DEV" becomes "dev"; bytes above 127 are left unchanged.
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

DesktopClientSettings normalise_settings(int64_t app_id, const std::string& environment, bool launch_desktop_if_needed,
                                         bool reconnect_automatically, std::string pipe_endpoint_override,
                                         std::string desktop_path_override) {
    DesktopClientSettings settings;
    // Both -5 and 4294967296 give 0, which later makes build_session_options search the command
    // line and environment.
    settings.app_id = (app_id >= 1 && app_id <= 4294967295LL) ? static_cast<uint32_t>(app_id) : 0;
    const std::string lowered = lower_ascii(environment);
    // "Dev" is kept as "dev", but " dev" with a leading blank matches neither name and becomes
    // "prod".
    settings.environment = (lowered == "dev" || lowered == "preview") ? lowered : "prod";
    settings.launch_desktop_if_needed = launch_desktop_if_needed;
    settings.reconnect_automatically = reconnect_automatically;
    settings.pipe_endpoint_override = std::move(pipe_endpoint_override);
    settings.desktop_path_override = std::move(desktop_path_override);
    return settings;
}

desktop::DesktopSessionOptions build_session_options(const DesktopClientSettings& settings,
                                                     const EngineEnvironment* environment) {
    desktop::DesktopSessionOptions options;
    options.environment = settings.environment;
    options.pipe_endpoint_override = settings.pipe_endpoint_override;
    options.desktop_path_override = settings.desktop_path_override;
    // A nonzero configured id passes through unchanged; otherwise resolve_app_id searches, giving
    // 0 when the environment is null.
    options.app_id = resolve_app_id(settings.app_id, environment);
    options.process_id = 0;  // the session client asks the platform
    options.sdk_version = desktop::kSdkVersion;
    options.engine = kEngineName;
    options.engine_version = kEngineVersion;
    options.launch_desktop_if_needed = settings.launch_desktop_if_needed;
    options.reconnect_automatically = settings.reconnect_automatically;
    options.attach_timeout_ms = kAttachTimeoutMs;
    options.command_timeout_ms = kCommandTimeoutMs;
    // Without an environment the executable path keeps its default value.
    if (environment != nullptr) {
        options.executable_path = environment->executable_path();
    }
    return options;
}

}  // namespace zeq::adapter
