/*
 * Implements the hosted pipe on POSIX as a Unix stream socket: PipeListener binds the endpoint's
 * socket path, limits it to its owner and hands each accepted connection to a PipeStream that owns
 * the descriptor. Reads use non-blocking recv and fall back to a bounded poll through wait_fd
 * whenever nothing is pending. Writes loop over send until every byte is out. A handle of -1 marks
 * either object as closed, so close can run twice and the destructors call it unconditionally.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/pipe_names.h"
#include "desktop_sim/posix_socket_guard.h"
#include "hostbridge_sim/sim_pipe.h"

namespace zeq::hostbridge_sim {
namespace {

// True once poll reports the descriptor ready, which includes hang-up and error states that poll
// reports unasked, so a vanished peer wakes a waiting reader. A signal restarts the wait with the
// full timeout, and any other poll failure counts as not ready.
bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int result = ::poll(&entry, 1, timeout_ms);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        return result > 0;
    }
}

}  // namespace

PipeStream::PipeStream(intptr_t handle) : handle_(handle) {}
PipeStream::~PipeStream() { close(); }

void PipeStream::close() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

PipeStream::Status PipeStream::wait_readable(int timeout_ms) {
    if (handle_ < 0) {
        return Status::closed;
    }
    return wait_fd(static_cast<int>(handle_), POLLIN, timeout_ms) ? Status::ok : Status::timeout;
}

PipeStream::Status PipeStream::read_exact(uint8_t* data, size_t size, int timeout_ms) {
    size_t done = 0;
    while (done < size) {
        if (handle_ < 0) {
            return Status::closed;
        }
        // MSG_DONTWAIT keeps recv from blocking, so the only wait is the bounded poll below; a
        // return of 0 means the peer shut down.
        const ssize_t got = ::recv(static_cast<int>(handle_), data + done, size - done, MSG_DONTWAIT);
        if (got > 0) {
            done += static_cast<size_t>(got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return Status::closed;
        }
        // On timeout the bytes read so far stay in data, but the count is not reported to the
        // caller.
        if (!wait_fd(static_cast<int>(handle_), POLLIN, timeout_ms)) {
            return Status::timeout;
        }
    }
    return Status::ok;
}

bool PipeStream::write_all(const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (handle_ < 0) {
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; a
        // return of 0 is treated as failure.
        const ssize_t sent = ::send(static_cast<int>(handle_), data + done, size - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

PipeListener::PipeListener() : handle_(-1), event_(-1) {}
PipeListener::~PipeListener() { close(); }

bool PipeListener::listen(const std::string& endpoint, std::string& error) {
    close();
    const std::string path = zeq::platform::posix_socket_path(endpoint);
    if (!zeq::desktop_sim::prepare_socket_path(path, error)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // chmod runs after bind because the socket file exists only then; owner read and write limit
    // who may connect, and up to 16 connections can wait in the backlog.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 16) != 0) {
        error = "cannot serve " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    name_ = path;
    handle_ = fd;
    return true;
}

std::unique_ptr<PipeStream> PipeListener::accept(int timeout_ms) {
    if (handle_ < 0 || !wait_fd(static_cast<int>(handle_), POLLIN, timeout_ms)) {
        return nullptr;
    }
    const int client = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        return nullptr;
    }
    return std::make_unique<PipeStream>(client);
}

void PipeListener::close() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
        ::unlink(name_.c_str());
    }
}

}  // namespace zeq::hostbridge_sim
