#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "hostbridge_sim/sim_stop.h"

namespace zeq::hostbridge_sim {
namespace {

// The signal may land on any thread of the process, not only the one that
// reads the flag: a lock-free atomic is both signal-safe and a proper
// cross-thread handoff (a volatile sig_atomic_t is only the former).
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag must be signal-safe");

extern "C" void on_stop_signal(int) { g_stop.store(1); }

}  // namespace

bool install_stop_handlers(std::string& error) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: the thread blocked on standard input keeps waiting; the
    // main thread notices the flag at its next tick.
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

bool stop_requested() { return g_stop.load() != 0; }

}  // namespace zeq::hostbridge_sim
