#pragma once

// Who serves a Unix stream socket that we connected to as a client. A socket
// path can be taken by another user before the real server starts, and
// whoever serves it receives everything the game writes, secrets included:
// both the desktop socket and the hosted sockets are kept only when the
// process on the other end runs as the game's own user.

#include <cstdint>

namespace zeq::platform {

struct SocketPeerCheck {
    bool verified = false;  // the peer's user could be found out (else see `error_number`)
    bool ours = false;      // it runs as the calling process's effective user
    uint32_t peer_uid = 0;
    uint32_t own_uid = 0;
    int error_number = 0;  // errno when not verified
};

SocketPeerCheck check_socket_peer(int fd);

}  // namespace zeq::platform
