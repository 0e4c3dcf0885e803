#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/desktop_platform.h"

namespace zeq::desktop {

// The desktop platform on POSIX: Unix-socket transports, the edition's pipe
// name, and discovery and launch of the desktop client from the user's data
// folder (plus the "dev" overrides).
class PosixDesktopPlatform final : public DesktopPlatform {
public:
    std::unique_ptr<DesktopTransport> create_transport() override;
    std::string pipe_endpoint(const DesktopSessionOptions& options) override;
    uint32_t current_process_id() override;
    bool launch_desktop(const DesktopSessionOptions& options, SdkError& error) override;
};

// Where the desktop client of these options is installed: the first candidate
// ("dev" only: `desktop_path_override`, then VANTREL_DESKTOP_PATH; then
// ${XDG_DATA_HOME:-$HOME/.local/share}/<install folder>/<executable>) that is
// an existing regular file, links followed, named like the edition's
// executable in any letter case. Empty when none qualifies.
std::string find_desktop_executable(const DesktopSessionOptions& options);

}  // namespace zeq::desktop
