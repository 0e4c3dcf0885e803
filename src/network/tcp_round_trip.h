#pragma once

#include <cstdint>

#include "network/socket_handle.h"

namespace zeq::network {

// The system's smoothed round-trip estimate of a connected TCP socket, in
// microseconds; -1 when the system does not tell (or the socket is closed).
int64_t tcp_round_trip_us(SocketHandle socket);

}  // namespace zeq::network
