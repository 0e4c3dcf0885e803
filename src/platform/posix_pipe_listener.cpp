/*
 * Serves a pipe name on POSIX as a listening Unix stream socket. listen prepares the path, binds,
 * restricts the socket file and records its identity. accept polls the socket together with the
 * stop signal's eventfd and wraps each accepted connection in a stream. close unlinks the file
 * only while its device and inode still match the recorded ones, so a file that has replaced it
 * since is left alone.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/pipe_names.h"
#include "platform/posix_pipe_server_state.h"
#include "platform/posix_pipe_stream.h"
#include "platform/socket_folder.h"

namespace zeq::platform {
namespace {

int open_listener(const std::string& path, struct stat& bound, std::string& error) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        error = "cannot bind " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // The folder is private already; the socket itself is for this user only too.
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::lstat(path.c_str(), &bound) != 0 || ::listen(fd, 16) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

PipeListener::PipeListener() : state_(std::make_unique<State>()) {}

PipeListener::~PipeListener() { close(); }

bool PipeListener::listen(const std::string& endpoint, std::string& error) {
    // Listening again first stops serving any earlier name.
    close();
    const std::string path = posix_socket_path(endpoint);
    if (!prepare_socket_path(path, removed_stale_, error)) {
        return false;
    }
    state_->fd = open_listener(path, state_->bound, error);
    if (state_->fd < 0) {
        return false;
    }
    name_ = path;
    return true;
}

AcceptResult PipeListener::accept(int timeout_ms, const CancelSignal* stop, std::unique_ptr<PipeStream>& client,
                                  std::string& error) {
    // client is reset first, so it is null on every result except accepted.
    client.reset();
    if (state_->fd < 0) {
        error = "not listening";
        return AcceptResult::failed;
    }
    // A null stop becomes fd -1, which poll ignores, so only the listener is watched.
    pollfd fds[2] = {{state_->fd, POLLIN, 0}, {stop == nullptr ? -1 : static_cast<int>(stop->native()), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = std::string("poll failed: ") + std::strerror(errno);
            return AcceptResult::failed;
        }
        // A raised stop wins even when a client is waiting too.
        if ((fds[1].revents & POLLIN) != 0) {
            return AcceptResult::stopped;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            // Readiness without POLLIN, such as an error event on the listener, is handed back as
            // retry rather than failed.
            return ready == 0 ? AcceptResult::timed_out : AcceptResult::retry;
        }
        break;
    }
    const int fd = ::accept4(state_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return AcceptResult::retry;  // the client gave up before we got to it
    }
    client = adopt_socket_stream(fd, stop);
    return AcceptResult::accepted;
}

bool PipeListener::close() {
    if (state_->fd < 0) {
        return false;
    }
    ::close(state_->fd);
    state_->fd = -1;
    // Removes the socket only while it is still the one we bound.
    struct stat now {};
    const bool ours =
        ::lstat(name_.c_str(), &now) == 0 && now.st_dev == state_->bound.st_dev && now.st_ino == state_->bound.st_ino;
    return ours && ::unlink(name_.c_str()) == 0;
}

}  // namespace zeq::platform
