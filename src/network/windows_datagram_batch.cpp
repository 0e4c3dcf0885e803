// Datagrams in and out on Windows: Winsock has no call that moves several
// datagrams at once, so one recv or send each.

#include "network/socket_io.h"

namespace zeq::network {

IoStatus send_datagrams(SocketHandle socket, const DatagramView* datagrams, size_t count, size_t& sent) {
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

DatagramStatus receive_datagrams(SocketHandle socket, uint8_t* buffers, size_t capacity, size_t count, size_t* sizes,
                                 size_t& received) {
    for (received = 0; received < count; ++received) {
        size_t size = 0;
        switch (receive_datagram(socket, buffers + received * capacity, capacity, size)) {
        case DatagramStatus::received:
            sizes[received] = size;
            continue;
        case DatagramStatus::oversized:
            sizes[received] = capacity + 1;  // its bytes are gone
            continue;
        case DatagramStatus::would_block:
            break;
        case DatagramStatus::failed:
            return DatagramStatus::failed;
        }
        break;
    }
    return received == 0 ? DatagramStatus::would_block : DatagramStatus::received;
}

}  // namespace zeq::network
