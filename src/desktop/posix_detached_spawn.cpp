#include "desktop/posix_detached_spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace zeq::desktop {
namespace {

// Runs in the forked intermediate child: system calls only.
void close_descriptors_above_stdio(long open_max) {
    if (::close_range(3, ~0U, 0) == 0) {
        return;
    }
    for (long fd = 3; fd < open_max; ++fd) {  // kernels without close_range
        ::close(static_cast<int>(fd));
    }
}

}  // namespace

bool spawn_detached(const std::string& executable, const std::string& working_folder) {
    // Everything that allocates is prepared before fork(): the game has
    // threads, so the child must not touch the heap or any lock another
    // thread might have held at the fork. It only changes folder, closes
    // descriptors and calls posix_spawn (clone and exec underneath).
    std::vector<char> path(executable.begin(), executable.end());
    path.push_back('\0');
    std::vector<char> folder(working_folder.begin(), working_folder.end());
    folder.push_back('\0');
    char* const argv[] = {path.data(), nullptr};
    long open_max = ::sysconf(_SC_OPEN_MAX);
    if (open_max < 0) {
        open_max = 1024;
    }

    // A fresh session, an empty signal mask and default dispositions: the
    // desktop must not inherit the engine's blocked or ignored signals.
    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0) {
        return false;
    }
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    ::posix_spawnattr_setsigmask(&attributes, &no_signals);
    ::posix_spawnattr_setsigdefault(&attributes, &all_signals);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The intermediate child starts the desktop and exits at once; the desktop
    // is then adopted by init (or the nearest subreaper), which reaps it. The
    // child's exit status says whether posix_spawn managed to start it.
    const pid_t intermediate = ::fork();
    if (intermediate == 0) {
        if (::chdir(folder.data()) != 0) {
            ::_exit(1);
        }
        close_descriptors_above_stdio(open_max);
        pid_t desktop = 0;
        const int result = ::posix_spawn(&desktop, path.data(), nullptr, &attributes, argv, environ);
        ::_exit(result == 0 ? 0 : 1);
    }
    ::posix_spawnattr_destroy(&attributes);
    if (intermediate < 0) {
        return false;
    }

    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0) {
        if (errno != EINTR) {
            // ECHILD: the game reaps its children itself (SIGCHLD ignored);
            // the fork worked, and that is all that can be known.
            return errno == ECHILD;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zeq::desktop
