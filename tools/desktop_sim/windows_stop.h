#pragma once

#include <windows.h>

namespace zeq::desktop_sim {

// A manual-reset event set once a stop was requested; null before
// install_stop_handlers succeeded.
HANDLE stop_event();

}  // namespace zeq::desktop_sim
