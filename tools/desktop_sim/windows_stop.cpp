/*
 * Owns the process-wide stop signal. It is raised by the console control handler or by
 * request_stop, and neither raises anything before install_stop_handlers has created it;
 * stop_signal returns null until then.
 */
#include <windows.h>

#include <memory>

#include "desktop_sim/sim_server.h"

namespace zeq::desktop_sim {
namespace {

// Made before the handler is installed and kept until the process ends.
std::unique_ptr<zeq::platform::CancelSignal> g_stop;

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        g_stop->raise();
        // Returning TRUE marks the event as handled, so Ctrl+C and Ctrl+Break do not reach the
        // default handler that ends the process.
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

const zeq::platform::CancelSignal* stop_signal() { return g_stop.get(); }

void request_stop() {
    if (g_stop) {
        g_stop->raise();
    }
}

bool install_stop_handlers(std::string& error) {
    // The signal is created before the handler is installed, so on_console_event never
    // dereferences a null g_stop.
    g_stop = std::make_unique<zeq::platform::CancelSignal>();
    if (!g_stop->usable()) {
        error = "cannot create the stop event (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
        error = "cannot install the console handler (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
}

}  // namespace zeq::desktop_sim
