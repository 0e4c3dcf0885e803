/*
 * Serves clients on a Unix domain socket. It turns the endpoint into a path, prepares that path,
 * binds, restricts the socket to its owner and listens. It then polls the listener and the stop
 * descriptor together, and hands each accepted socket to ConnectionThreads, where a
 * PosixSocketConnection wraps it for serve_connection. On a stop or a poll failure it closes the
 * listener and requests a stop so every connection wakes. It then joins all threads and removes
 * the socket file only if it is still the one it bound. Only setup failures return false.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/pipe_names.h"
#include "desktop_sim/connection_threads.h"
#include "desktop_sim/posix_socket_connection.h"
#include "desktop_sim/posix_socket_guard.h"
#include "desktop_sim/posix_stop.h"
#include "desktop_sim/sim_log.h"
#include "desktop_sim/sim_server.h"

namespace zeq::desktop_sim {
namespace {

// Removes the socket only while it is still the one we bound.
void remove_own_socket(const std::string& path, const struct stat& bound) {
    struct stat now {};
    // Matching device and inode leaves alone a socket that another process bound at the same path
    // since then.
    if (lstat(path.c_str(), &now) == 0 && now.st_dev == bound.st_dev && now.st_ino == bound.st_ino) {
        unlink(path.c_str());
        sim_log("removed " + path);
    }
}

int open_listener(const std::string& path, struct stat& bound, std::string& error) {
    // SOCK_CLOEXEC keeps the listener from being inherited by any program this process starts.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        error = "cannot bind " + path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // The folder is private already; the socket itself is for this user only too.
    if (chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || lstat(path.c_str(), &bound) != 0 ||
        listen(fd, 16) != 0) {
        // errno comes from whichever of chmod, lstat or listen failed; the bound file is unlinked
        // so no socket is left behind.
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        unlink(path.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool run_sim_server(const std::string& endpoint, const SimShared& shared, std::string& error) {
    const std::string path = zeq::platform::posix_socket_path(endpoint);
    if (!prepare_socket_path(path, error)) {
        return false;
    }
    struct stat bound {};
    const int listener = open_listener(path, bound, error);
    if (listener < 0) {
        return false;
    }
    sim_log("serving " + path);

    ConnectionThreads threads;
    int64_t accepted = 0;
    for (;;) {
        // An infinite timeout is fine because the stop descriptor becomes readable on a stop
        // request and wakes the poll.
        pollfd fds[2] = {{listener, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            // A signal that interrupts poll just restarts the wait.
            if (errno == EINTR) {
                continue;
            }
            sim_log(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        // The stop check comes first, so when a client and a stop arrive together the stop wins.
        if ((fds[1].revents & POLLIN) != 0) {
            sim_log("stop requested");
            break;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        // The peer address is not needed; the client socket also gets close-on-exec.
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;  // the client gave up before we got to it
        }
        const int64_t index = ++accepted;
        sim_log("conn " + std::to_string(index) + ": connected");
        // The descriptor is a plain int captured by value, which keeps the callable copyable for
        // std::function.
        threads.start([client, index, &shared]() {
            PosixSocketConnection connection(client, stop_fd());
            serve_connection(connection, shared, index);
        });
    }

    close(listener);
    request_stop();  // wakes every connection, also when the loop ended on a failure
    threads.join_all();
    // The file is removed only after every connection has ended, using the identity recorded at
    // bind time.
    remove_own_socket(path, bound);
    return true;
}

}  // namespace zeq::desktop_sim
