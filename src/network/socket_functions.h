#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/network_transport.h"
#include "network/socket_handle.h"
#include "platform/cancel_signal.h"

namespace zeq::network {

// The blocking steps of a transport's connect. Each takes the cancel signal
// that ends it early when raised from another thread (nullptr: none); a
// cancelled step fails with the same text as any other failure of that step.

// Resolves the endpoint's host and returns a connected, blocking socket, or
// kInvalidSocket with `error` filled:
// "Winsock initialization failed", "Transport endpoint is incomplete",
// "Transport host could not be resolved" or "Transport connection failed".
SocketHandle open_socket(const TransportEndpoint& endpoint, SocketType type, SocketProtocol protocol,
                         const platform::CancelSignal* cancel, std::string& error);

// Writes every byte, however many calls that takes; "Transport send failed"
// when a call writes nothing or fails (a send time-out included).
bool send_all(SocketHandle socket, const uint8_t* data, size_t size, const platform::CancelSignal* cancel,
              std::string& error);
bool send_all(SocketHandle socket, const std::vector<uint8_t>& bytes, const platform::CancelSignal* cancel,
              std::string& error);

// Reads exactly `count` bytes into `buffer`; "Transport closed while receiving
// data" when the peer closes, a call fails or a receive time-out runs out.
bool receive_exact(SocketHandle socket, uint8_t* buffer, size_t count, const platform::CancelSignal* cancel,
                   std::string& error);

}  // namespace zeq::network
