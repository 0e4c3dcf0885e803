/*
 * Asks the kernel through SO_PEERCRED for the user at the other end of a connected Unix socket and
 * compares it with the effective user; own_uid is filled even when the query fails.
 */
#include "platform/posix_socket_owner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zeq::platform {

SocketPeerCheck check_socket_peer(int fd) {
    SocketPeerCheck check;
    ucred peer{};
    socklen_t size = sizeof peer;
    check.own_uid = ::geteuid();
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        check.error_number = errno;
        return check;
    }
    check.verified = true;
    check.peer_uid = peer.uid;
    check.ours = peer.uid == check.own_uid;
    return check;
}

}  // namespace zeq::platform
