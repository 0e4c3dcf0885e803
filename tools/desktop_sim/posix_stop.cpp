#include "desktop_sim/posix_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop_sim/sim_server.h"

namespace zeq::desktop_sim {
namespace {

int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // Nothing ever reads the pipe, so one byte keeps it readable for every poll.
    ssize_t ignored = write(g_stop_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

int stop_fd() { return g_stop_pipe[0]; }

void request_stop() { on_stop_signal(0); }

bool install_stop_handlers(std::string& error) {
    if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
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
