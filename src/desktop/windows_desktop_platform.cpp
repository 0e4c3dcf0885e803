/*
 * Presents the desktop to the session client on Windows: it creates named-pipe transports, picks
 * the pipe name from the options and an environment variable, and starts the desktop executable
 * found by the locator through the shell. pipe_endpoint reads the variable only when no dev
 * override applies. launch_desktop reports each failure as a retryable channel error.
 */
#include "desktop/windows_desktop_platform.h"

#include <windows.h>
#include <shellapi.h>

#include "desktop/desktop_editions.h"
#include "desktop/windows_desktop_locator.h"
#include "desktop/windows_named_pipe_transport.h"
#include "desktop/windows_text.h"

namespace zeq::desktop {

std::unique_ptr<DesktopTransport> WindowsDesktopPlatform::create_transport() {
    return std::make_unique<WindowsNamedPipeTransport>();
}

std::string WindowsDesktopPlatform::pipe_endpoint(const DesktopSessionOptions& options) {
    std::string variable;
    // With a dev override the environment variable is never read, so select_pipe_endpoint receives
    // an empty variable.
    const bool dev_override = is_dev_environment(options) && !options.pipe_endpoint_override.empty();
    if (!dev_override) {
        const std::wstring value = read_environment_variable(utf8_to_wide(kPipeEndpointVariable).c_str());
        if (!value.empty()) {
            variable = wide_to_utf8(value);
            if (variable.empty()) {
                // Set, but not text we can pass on: naming no pipe is better
                // than silently falling back to another one.
                return std::string();
            }
        }
    }
    return select_pipe_endpoint(options, variable);
}

uint32_t WindowsDesktopPlatform::current_process_id() { return GetCurrentProcessId(); }

bool WindowsDesktopPlatform::launch_desktop(const DesktopSessionOptions& options, SdkError& error) {
    const std::string executable = locate_desktop_executable(options);
    // Empty means no candidate both exists and carries the edition's executable name.
    if (executable.empty()) {
        error = make_channel_error("Desktop launch command could not be resolved");
        return false;
    }
    const std::wstring path = utf8_to_wide(executable);
    const std::wstring folder = utf8_to_wide(parent_folder(executable, PathStyle::windows));
    // The desktop starts in its own folder and without arguments.
    const HINSTANCE result = ShellExecuteW(nullptr, L"open", path.c_str(), nullptr,
                                           folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL);
    // ShellExecuteW reports failure with a value of 32 or less in its instance handle; larger
    // values mean the open was started.
    if (reinterpret_cast<INT_PTR>(result) <= 32) {
        error = make_channel_error("Failed to launch ZEQ desktop");
        return false;
    }
    return true;
}

std::unique_ptr<DesktopPlatform> create_desktop_platform() { return std::make_unique<WindowsDesktopPlatform>(); }

}  // namespace zeq::desktop
