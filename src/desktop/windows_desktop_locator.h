#pragma once

#include <string>
#include <vector>

#include "desktop/desktop_types.h"

namespace zeq::desktop {

// Every place the desktop executable of the options' edition may be, best
// first (UTF-8 paths): the "dev" overrides, App Paths under HKLM then HKCU,
// the edition's "InstallPath" values, then the local application-data folder.
std::vector<std::string> desktop_executable_candidates(const DesktopSessionOptions& options);

// The first candidate that is an existing file and carries the edition's
// executable name; empty when there is none.
std::string locate_desktop_executable(const DesktopSessionOptions& options);

}  // namespace zeq::desktop
