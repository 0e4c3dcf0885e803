#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/pipe_client.h"
#include "platform/pipe_names.h"
#include "platform/posix_socket_owner.h"

namespace zeq::platform {
namespace {

PipeOpenResult failure(PipeOpenStatus status, int code) {
    PipeOpenResult result;
    result.status = status;
    result.error_code = static_cast<unsigned long>(code);
    return result;
}

}  // namespace

PipeOpenResult open_pipe_client(const std::string& endpoint, PipeNameText) {
    const std::string path = posix_socket_path(endpoint);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero in the zeroed sun_path and hold no embedded
    // zero, which would cut it short.
    if (path.size() >= sizeof(address.sun_path) || path.find('\0') != std::string::npos) {
        return failure(PipeOpenStatus::failed, path.size() >= sizeof(address.sun_path) ? ENAMETOOLONG : EINVAL);
    }
    std::memcpy(address.sun_path, path.data(), path.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return failure(PipeOpenStatus::failed, errno);
    }
    int connected;
    // A connect interrupted by a signal is simply tried again.
    do {
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        const int code = errno;
        ::close(fd);
        // Missing: not created yet, or left over from a server that is gone.
        // A full backlog is the busy pipe of Windows.
        if (code == ENOENT || code == ECONNREFUSED) {
            return failure(PipeOpenStatus::missing, code);
        }
        return failure(code == EAGAIN ? PipeOpenStatus::busy : PipeOpenStatus::failed, code);
    }

    const SocketPeerCheck peer = check_socket_peer(fd);
    if (!peer.verified || !peer.ours) {
        ::close(fd);
        // A failed check becomes unverified with its errno; a verified server of another user
        // becomes foreign.
        PipeOpenResult result =
            failure(peer.verified ? PipeOpenStatus::foreign : PipeOpenStatus::unverified, peer.error_number);
        result.server_user = std::to_string(peer.peer_uid);
        result.own_user = std::to_string(peer.own_uid);
        return result;
    }
    PipeOpenResult result;
    result.status = PipeOpenStatus::opened;
    result.handle = fd;
    return result;
}

}  // namespace zeq::platform
