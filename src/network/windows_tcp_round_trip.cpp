// SIO_TCP_INFO and TCP_INFO_v0 are declared from Windows 10 1703 (RS2) on;
// on an older system the call fails and the round trip stays unknown.
#define NTDDI_VERSION 0x0A000003
#define _WIN32_WINNT 0x0A00

#include <winsock2.h>
#include <mstcpip.h>

#include "network/tcp_round_trip.h"

namespace zeq::network {

// SIO_TCP_INFO exists from Windows 10 1703; older systems (and wine) refuse
// it, and the round trip stays unknown.
int64_t tcp_round_trip_us(SocketHandle socket) {
    if (socket == kInvalidSocket) {
        return -1;
    }
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD returned = 0;
    if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
                   nullptr, nullptr) != 0 ||
        returned < sizeof info) {
        return -1;
    }
    return static_cast<int64_t>(info.RttUs);
}

}  // namespace zeq::network
