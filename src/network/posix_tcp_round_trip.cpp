/*
 * Asks the kernel for the socket's TCP_INFO and returns its smoothed round-trip time, or -1 when
 * that is unavailable.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "network/tcp_round_trip.h"

namespace zeq::network {

int64_t tcp_round_trip_us(SocketHandle socket) {
    if (socket == kInvalidSocket) {
        return -1;
    }
    tcp_info info{};
    socklen_t size = sizeof info;
    // A reply shorter than the whole struct is treated as unknown too.
    if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof info) {
        return -1;
    }
    return static_cast<int64_t>(info.tcpi_rtt);
}

}  // namespace zeq::network
