#include <windows.h>

#include <atomic>

#include "hostbridge_sim/sim_stop.h"

namespace zeq::hostbridge_sim {
namespace {

std::atomic<bool> g_stop{false};

// Runs on a thread of its own that the system starts for the console event.
BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        g_stop = true;
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

bool install_stop_handlers(std::string& error) {
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
        error = "cannot install the console handler (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
}

bool stop_requested() { return g_stop; }

}  // namespace zeq::hostbridge_sim
