#include <signal.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "desktop_sim/sim_server.h"

namespace zeq::desktop_sim {
namespace {

// Made before the handlers are installed and kept until the process ends.
std::unique_ptr<zeq::platform::CancelSignal> g_stop;

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    // An eventfd write: safe in a signal handler, and it stays raised for every wait.
    if (g_stop) {
        g_stop->raise();
    }
    errno = saved;
}

}  // namespace

const zeq::platform::CancelSignal* stop_signal() { return g_stop.get(); }

void request_stop() { on_stop_signal(0); }

bool install_stop_handlers(std::string& error) {
    g_stop = std::make_unique<zeq::platform::CancelSignal>();
    if (!g_stop->usable()) {
        error = std::string("cannot create the stop pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0 ||
        sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        error = std::string("cannot install signal handlers: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace zeq::desktop_sim
