#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/desktop_platform.h"

namespace zeq::desktop {

// The desktop seen from Windows: named-pipe transports, the edition's pipe
// name, and the desktop executable found through the overrides, the registry
// and the local application-data folder. Holds no state: every call looks at
// the machine afresh.
class WindowsDesktopPlatform final : public DesktopPlatform {
public:
    std::unique_ptr<DesktopTransport> create_transport() override;
    std::string pipe_endpoint(const DesktopSessionOptions& options) override;
    uint32_t current_process_id() override;
    bool launch_desktop(const DesktopSessionOptions& options, SdkError& error) override;
};

}  // namespace zeq::desktop
