#include "desktop_sim/windows_stop.h"

#include "desktop_sim/sim_server.h"

namespace zeq::desktop_sim {
namespace {

HANDLE g_stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            SetEvent(g_stop_event);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

HANDLE stop_event() { return g_stop_event; }

void request_stop() { SetEvent(g_stop_event); }

bool install_stop_handlers(std::string& error) {
    g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_stop_event == nullptr) {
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
