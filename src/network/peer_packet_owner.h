#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/network_transport.h"

namespace zeq::network {

// What the peer packet protocol needs from the multiplayer object that owns
// it. Every call happens on the owner's thread, from inside the protocol's
// own calls.
class PeerPacketOwner {
public:
    virtual ~PeerPacketOwner() = default;

    // The own slot; 0 when not connected.
    virtual int32_t own_slot() const = 0;
    // The engine's numbering: 0 disconnected, 1 connecting, 2 connected.
    virtual int64_t connection_status() const = 0;
    // Whether `slot` is still one of the room's players. Data that waited
    // (for the session nonce) is delivered only while its sender is.
    virtual bool in_room(int32_t slot) const = 0;

    // Hands a whole received packet to the game.
    virtual void deliver(std::vector<uint8_t> packet, int32_t sender_slot, uint8_t transfer_mode) = 0;
    // The same for a packet that lies in the protocol's buffers, readable
    // during the call only (one frame or datagram); an owner that can take
    // it without a vector of its own overrides this.
    virtual void deliver_view(const uint8_t* data, size_t size, int32_t sender_slot, uint8_t transfer_mode) {
        deliver(std::vector<uint8_t>(data, data + size), sender_slot, transfer_mode);
    }
    // Fails the connection with `message`; `remote` when the other side ended it.
    virtual void end_connection(const std::string& message, bool remote) = 0;
    // Queue one encoded envelope on the reliable (TCP) or the unreliable
    // (UDP) transport; anything but ok comes with the transport's text in `error`.
    virtual SendStatus send_reliably(const std::vector<uint8_t>& frame, std::string& error) = 0;
    virtual SendStatus send_unreliably(const std::vector<uint8_t>& frame, std::string& error) = 0;
    // Whether the reliable transport's queue takes `frames` frames of
    // `bytes` bytes in all (the fragments of one packet) together.
    virtual QueueRoom reliable_queue_room(size_t frames, uint64_t bytes) const {
        (void)frames;
        (void)bytes;
        return QueueRoom::now;
    }

    // We have just learned the session nonce (a joiner's first announcement,
    // or a new session of the room): what the game sent reliably meanwhile
    // can leave now.
    virtual void session_nonce_learned() = 0;
    // `slot` is on the data plane and shares our session nonce, so reliable
    // data sent to it from now on is delivered. Once per slot and session.
    virtual void peer_ready(int32_t slot) = 0;
};

}  // namespace zeq::network
