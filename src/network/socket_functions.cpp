/*
 * Turns the per-platform calls of socket_io.h into whole steps. open_socket maps the connect
 * outcome to one error text, while send_all and receive_exact loop over partial transfers until
 * every byte has moved. Each stops at the first call that does not transfer and leaves `error`
 * set.
 */
#include "network/socket_functions.h"

#include "network/socket_io.h"

namespace zeq::network {

SocketHandle open_socket(const TransportEndpoint& endpoint, SocketType type, SocketProtocol protocol,
                         const platform::CancelSignal* cancel, std::string& error) {
    if (!start_socket_runtime()) {
        error = "Winsock initialization failed";
        return kInvalidSocket;
    }
    if (endpoint.host.empty() || endpoint.port == 0) {
        error = "Transport endpoint is incomplete";
        return kInvalidSocket;
    }
    SocketHandle socket = kInvalidSocket;
    switch (resolve_and_connect(endpoint.host, endpoint.port, type, protocol, cancel, socket)) {
    case ConnectOutcome::connected:
        return socket;
    case ConnectOutcome::unresolved:
        error = "Transport host could not be resolved";
        return kInvalidSocket;
    case ConnectOutcome::failed:
        // Falls through so that the failure text is set once, after the switch.
        break;
    }
    error = "Transport connection failed";
    return kInvalidSocket;
}

bool send_all(SocketHandle socket, const uint8_t* data, size_t size, const platform::CancelSignal* cancel,
              std::string& error) {
    size_t written = 0;
    while (written < size) {
        const IoResult result = send_some(socket, data + written, size - written, cancel);
        // Anything but transferred ends the loop, so a time-out's would_block and a closed result
        // both fail; a partial write of 3 of 10 bytes just advances `written` and retries the
        // other 7.
        if (result.status != IoStatus::transferred) {
            error = "Transport send failed";
            return false;
        }
        written += result.bytes;
    }
    return true;
}

bool send_all(SocketHandle socket, const std::vector<uint8_t>& bytes, const platform::CancelSignal* cancel,
              std::string& error) {
    return send_all(socket, bytes.data(), bytes.size(), cancel, error);
}

bool receive_exact(SocketHandle socket, uint8_t* buffer, size_t count, const platform::CancelSignal* cancel,
                   std::string& error) {
    size_t received = 0;
    while (received < count) {
        const IoResult result = receive_some(socket, buffer + received, count - received, cancel);
        // A close in the middle of a read fails here, with only the bytes received so far in
        // `buffer`.
        if (result.status != IoStatus::transferred) {
            error = "Transport closed while receiving data";
            return false;
        }
        received += result.bytes;
    }
    return true;
}

}  // namespace zeq::network
