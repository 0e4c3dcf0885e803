#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/desktop_transport.h"
#include "desktop/desktop_types.h"
#include "desktop/sdk_error.h"

namespace zeq::desktop {

// What the session client needs of the operating system.
class DesktopPlatform {
public:
    virtual ~DesktopPlatform() = default;

    // A new, unconnected transport for one connection attempt; null when the
    // platform has none.
    virtual std::unique_ptr<DesktopTransport> create_transport() = 0;
    // The desktop pipe for these options. Never fails.
    virtual std::string pipe_endpoint(const DesktopSessionOptions& options) = 0;
    virtual uint32_t current_process_id() = 0;
    // Finds the desktop client and asks the system to start it; true once the
    // start request is accepted.
    virtual bool launch_desktop(const DesktopSessionOptions& options, SdkError& error) = 0;
};

}  // namespace zeq::desktop

namespace zeq::desktop {

// The platform of the operating system this library was built for.
std::unique_ptr<DesktopPlatform> create_desktop_platform();

}  // namespace zeq::desktop
