#pragma once

#include <cstdint>

namespace zeq::network {

// A socket of either platform: a Winsock SOCKET or a POSIX descriptor. Both
// fit in a pointer-sized unsigned integer, and both use all bits set as "no
// socket" (INVALID_SOCKET, or -1 converted).
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};

enum class SocketType : uint8_t { stream, datagram };
enum class SocketProtocol : uint8_t { tcp, udp };

}  // namespace zeq::network
