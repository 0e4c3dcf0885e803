// Datagrams out on Windows: Winsock has no call that sends several
// datagrams at once, so one send each.

#include "network/socket_io.h"

namespace zeq::network {

IoStatus send_datagrams(SocketHandle socket, const DatagramView* datagrams, size_t count,
                        size_t& sent) {
    for (sent = 0; sent < count; ++sent) {
        const IoResult result = send_some(socket, datagrams[sent].data, datagrams[sent].size);
        if (result.status != IoStatus::transferred) {
            return result.status == IoStatus::would_block ? IoStatus::would_block : IoStatus::failed;
        }
        if (result.bytes < datagrams[sent].size) {
            return IoStatus::failed;
        }
    }
    return IoStatus::transferred;
}

}  // namespace zeq::network
