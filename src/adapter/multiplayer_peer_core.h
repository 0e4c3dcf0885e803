#pragma once

// What a multiplayer peer of the engine's high-level API (SceneMultiplayer)
// does, without the engine: a MultiplayerSession seen the way the engine
// reads a peer.
//
// The engine polls the peer, reads its connection status, then takes the
// received packets one by one: it asks for the sender, the transfer mode
// and the channel of the packet at the head of the queue, then for the
// packet itself, whose bytes must stay where they are until its next
// get_packet, poll or close. It sends by setting a target, a transfer mode
// and a channel, then putting a packet. It learns of peers only through
// peer_connected / peer_disconnected, and of the connection's end only
// through the status: connecting -> disconnected is a failed attempt,
// connected -> disconnected a lost server.
//
// Room slots are the peer ids and slot 1, the room's host, is the server.
// A peer is told to the engine once it is ready for our data (so that an rpc
// sent from a peer_connected handler arrives), and nothing it sent reaches
// the engine before that. A joiner reports connected only from the moment
// it tells of the host, so the engine's connected_to_server (which follows
// peer_connected(1)) finds the peer connected.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "adapter/received_packet_queue.h"
#include "multiplayer/multiplayer_events.h"
#include "multiplayer/multiplayer_session.h"
#include "network/peer_packet_sender.h"
#include "network/slot_metadata.h"

namespace zeq::adapter {

// The engine's signals of a peer; the engine class emits them. A handler
// may call back into the core (send, close, even poll).
class PeerSignals {
public:
    virtual ~PeerSignals() = default;
    virtual void peer_connected(int32_t peer_id) = 0;
    virtual void peer_disconnected(int32_t peer_id) = 0;
    // A reliable packet from `sender_peer` found the queue of received
    // packets full and was dropped (the engine class warns).
    virtual void reliable_packet_dropped(int32_t sender_peer, const PacketQueueLimits& limits) {
        (void)sender_peer;
        (void)limits;
    }
};

class MultiplayerPeerCore final : private network::MultiplayerEvents {
public:
    // The largest packet the peer takes, in any mode (an unreliable one is
    // further bounded by the room's datagram size).
    static constexpr int32_t kMaxPacketSize = 16777216;

    explicit MultiplayerPeerCore(PeerSignals& signals, network::MultiplayerSessionParts parts = {},
                                 PacketQueueLimits limits = {});
    MultiplayerPeerCore(const MultiplayerPeerCore&) = delete;
    MultiplayerPeerCore& operator=(const MultiplayerPeerCore&) = delete;

    // The connect calls, the simulation and the statistics go to the session
    // directly; after a connect that started, connection_started() forgets
    // what was left of an earlier connection.
    network::MultiplayerSession& session() { return session_; }
    const network::MultiplayerSession& session() const { return session_; }
    void connection_started();

    // The engine's poll: ends what disconnect_peer asked to end, tells of
    // the peers it dropped, then polls the session (which may tell of
    // peers, queue packets and end the connection).
    void poll();
    // Ends the connection at once; tells the engine nothing.
    void close();

    network::ConnectionStatus connection_status() const;
    int32_t unique_id() const { return session_.unique_id(); }
    bool is_server() const { return session_.unique_id() == network::kHostSlot; }

    // The packet at the head of the queue; with none, peer 0, reliable mode
    // and channel 0.
    int32_t available_packet_count() const { return static_cast<int32_t>(received_.size()); }
    int32_t packet_peer() const;
    int32_t packet_mode() const;
    // Every packet arrives on channel 0 (see set_transfer_channel).
    int32_t packet_channel() const { return 0; }
    // Hands out the head packet; its bytes stay valid until the next
    // take_packet, poll or close. False when the queue is empty.
    bool take_packet(const uint8_t*& data, int32_t& size);

    // What the next put_packet does. Modes are the engine's: 0 unreliable
    // and 1 unreliable-ordered travel over UDP, 2 reliable over TCP. Any
    // channel is taken and sent: a player's packets of one mode keep the
    // one order of that mode whatever their channel.
    void set_transfer_mode(int64_t mode) { transfer_mode_ = mode; }
    int64_t transfer_mode() const { return transfer_mode_; }
    void set_transfer_channel(int64_t channel) { transfer_channel_ = channel; }
    int64_t transfer_channel() const { return transfer_channel_; }
    // 0 everyone, a peer id that peer, -id everyone but that peer.
    void set_target_peer(int64_t target) { target_peer_ = target; }
    int64_t target_peer() const { return target_peer_; }
    network::SendPacketResult put_packet(const uint8_t* data, int64_t size);

    // Peers that become ready while this is on are refused for the rest of
    // the connection: never told to the engine, their packets dropped, none
    // sent to them. The host a joiner connects to is never refused.
    void set_refuse_new_connections(bool refuse) { refuse_new_connections_ = refuse; }
    bool is_refusing_new_connections() const { return refuse_new_connections_; }
    // Drops a peer told to the engine: nothing more from it is handed out,
    // nothing is sent to it, and peer_disconnected follows at the next poll
    // unless `force`. Dropping the host (1) from a joiner ends the
    // connection: at the next poll, or at once with `force`.
    void disconnect_peer(int64_t peer_id, bool force);

    // Packets the queue had no room for since the core was made.
    uint64_t receive_queue_dropped() const { return received_.dropped_reliable() + received_.dropped_unreliable(); }
    bool is_peer_connected(int32_t peer_id) const;

private:
    // MultiplayerEvents
    void connected(int32_t unique_id, const std::vector<int32_t>& peer_ids) override;
    void packet_received(std::vector<uint8_t> packet, int32_t sender_peer, int32_t transfer_mode) override;
    void peer_ready(int32_t peer_id) override;
    void peer_disconnected(int32_t peer_id) override;
    void connection_failed(const std::string& message) override;
    void server_disconnected(const std::string& message) override;

    static bool valid_slot(int64_t peer_id) { return peer_id >= 1 && peer_id <= network::kMaxSlot; }
    // A departure still waiting for the next poll is told now (the player
    // is back before the engine heard that it left).
    void tell_pending_departure(int32_t peer_id);
    // Forgets the peers of the connection so far (its end, told by the
    // session), or its peers and packets (close, a new connect).
    void forget_peers();
    void forget();
    // Bumped by forget(): a loop that emits sees a handler end the connection.
    uint64_t generation_ = 0;
    bool joiner() const { return session_.unique_id() != network::kHostSlot; }

    PeerSignals& signals_;
    ReceivedPacketQueue received_;
    // The packet take_packet last handed out.
    ReceivedPacket current_;
    std::vector<uint8_t> outgoing_;  // put_packet's copy, its capacity reused
    int64_t transfer_mode_ = network::kTransferReliable;
    int64_t transfer_channel_ = 0;
    int64_t target_peer_ = 0;
    bool refuse_new_connections_ = false;

    // By slot, for the current connection.
    std::bitset<network::kMaxSlot + 1> connected_;  // told to the engine
    std::bitset<network::kMaxSlot + 1> refused_;    // refused or dropped: never told again
    std::vector<int32_t> disconnects_to_tell_;      // dropped, told at the next poll
    bool host_seen_ = false;                        // a joiner told of the host
    bool end_at_next_poll_ = false;

    // Declared last: destroyed (closed, its worker joined) first.
    network::MultiplayerSession session_;
};

}  // namespace zeq::adapter
