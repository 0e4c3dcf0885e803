#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeq::network {

// The engine's connection-status numbering.
enum class ConnectionStatus : int64_t {
    disconnected = 0,
    connecting = 1,
    connected = 2,
};

// Results of the multiplayer calls other than sending (a send answers with
// a SendPacketResult). The engine adapter turns both into the engine's
// error numbers.
enum class MultiplayerResult : uint8_t {
    ok = 0,
    already_in_use,     // a connection is under way or up, or its worker not yet collected
    connection_error,   // the transport failed, or the connect could not start
    invalid_parameter,  // refused before anything happened
};

// What a multiplayer session reports to its owner. Every call happens on the
// owner's thread from inside MultiplayerSession::poll, and a handler may call
// back into the session (close, connect, send, even poll).
class MultiplayerEvents {
public:
    virtual ~MultiplayerEvents() = default;

    // The connection is up: our slot, and every other slot of the room.
    virtual void connected(int32_t unique_id, const std::vector<int32_t>& peer_ids) = 0;
    virtual void packet_received(std::vector<uint8_t> packet, int32_t sender_peer, int32_t transfer_mode) = 0;
    // The same packet as bytes that are readable during the call only. A
    // handler that copies them into storage of its own anyway (an engine
    // byte array, a reused buffer) overrides this and saves the session a
    // vector per packet; by default they become a vector for packet_received.
    virtual void packet_view_received(const uint8_t* data, size_t size, int32_t sender_peer, int32_t transfer_mode) {
        packet_received(std::vector<uint8_t>(data, data + size), sender_peer, transfer_mode);
    }
    virtual void peer_disconnected(int32_t peer_id) = 0;
    // `peer_id` is on the data plane and shares the session with us: reliable
    // data sent to it from now on arrives. Once per peer and connection,
    // after `connected`, and before anything that peer sent is delivered;
    // on a joiner the host (1) is always the first.
    virtual void peer_ready(int32_t peer_id) { (void)peer_id; }
    // A connection attempt failed before it was up.
    virtual void connection_failed(const std::string& message) = 0;
    // A connection that was up ended, or the other side ended it.
    virtual void server_disconnected(const std::string& message) = 0;
};

}  // namespace zeq::network
