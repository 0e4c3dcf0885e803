// zeq-relay under a game's load: rooms of 4 players, each player sending a
// 100-byte unreliable update to its room 30 or 60 times a second and one
// 1 KiB reliable packet to its room every second, all from this process on
// loopback. For 1, 8, 64 and 256 rooms: the relay's CPU (share of one core)
// and the loss, from which the players one relay core carries follow.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp_bench_support.h"
#include "mp_figures.h"
#include "network/data_plane_envelope.h"
#include "network/tcp_transport.h"
#include "network/udp_transport.h"

namespace zeq::bench {
namespace {

namespace net = zeq::network;

// Each room holds this many players, in slots 1 to kRoomPlayers.
constexpr int kRoomPlayers = 4;
constexpr size_t kUpdateBytes = 100;
constexpr size_t kReliableBytes = 1024;
constexpr double kDrainSeconds = 0.3;

// Encodes one broadcast envelope from slot with payload_bytes of filler; false with error set if
// encoding fails. It is built once per slot and reused for every send.
bool broadcast_envelope(int slot, size_t payload_bytes, std::vector<uint8_t>& bytes, std::string& error) {
    net::DataPlaneEnvelope envelope;
    envelope.message_kind = net::kMessageKindP2p;
    envelope.p2p_metadata = net::kP2pMetadataKtpv;
    envelope.route_kind = net::kRouteBroadcast;
    envelope.source_slot = static_cast<uint8_t>(slot);
    envelope.payload.assign(payload_bytes, 0x3C);
    return net::encode_envelope(envelope, bytes, error);
}

// One player's two connections to the relay: the reliable stream and the datagram path.
struct Player {
    std::unique_ptr<net::TcpTransport> tcp = std::make_unique<net::TcpTransport>();
    std::unique_ptr<net::UdpTransport> udp = std::make_unique<net::UdpTransport>();
};

}  // namespace

bool relay_room_load(int rooms, int updates_per_second, double seconds, RoomLoad& load, std::string& error) {
    Relay relay;
    if (!relay.start(error)) {
        return false;
    }
    // Four players per room, so 64 rooms give 256 players.
    const size_t players = static_cast<size_t>(rooms) * kRoomPlayers;
    std::vector<Player> room_players(players);
    // Indexed by slot, so entry 0 stays empty and slots 1 to 4 each have their own envelope.
    std::vector<std::vector<uint8_t>> updates(kRoomPlayers + 1);
    std::vector<std::vector<uint8_t>> reliables(kRoomPlayers + 1);
    for (int slot = 1; slot <= kRoomPlayers; ++slot) {
        if (!broadcast_envelope(slot, kUpdateBytes, updates[static_cast<size_t>(slot)], error) ||
            !broadcast_envelope(slot, kReliableBytes, reliables[static_cast<size_t>(slot)], error)) {
            return false;
        }
    }
    for (size_t index = 0; index < players; ++index) {
        std::string token;
        // Player index i joins room "load-" followed by i/4, as slot i%4+1: index 5 is slot 2 of
        // room load-1.
        if (!room_token("load-" + std::to_string(index / kRoomPlayers), static_cast<int>(index % kRoomPlayers + 1),
                        kRoomPlayers, token, error)) {
            return false;
        }
        net::TransportEndpoint endpoint;
        endpoint.host = "127.0.0.1";
        endpoint.port = relay.tcp_port;
        endpoint.token = token;
        endpoint.frame_max_bytes = 65536;
        if (!room_players[index].tcp->connect(endpoint, nullptr, error)) {
            return false;
        }
        // The same endpoint, token included, is reused for the datagram connection, with its port
        // and datagram limits changed.
        endpoint.port = relay.udp_port;
        endpoint.payload_max_bytes = 1200;
        endpoint.envelope_version = 1;
        if (!room_players[index].udp->connect(endpoint, nullptr, error)) {
            return false;
        }
    }

    uint64_t updates_sent = 0, updates_received = 0, reliable_sent = 0, reliable_received = 0;
    std::vector<std::vector<uint8_t>> inbox;
    bool failed = false;
    // Polls each player's datagram and stream transports once and counts what they return; inbox
    // is cleared before each poll so only that poll's packets count. A failure sets failed, which
    // stays set, and polling goes on.
    const auto poll_all = [&] {
        for (Player& player : room_players) {
            inbox.clear();
            failed = !player.udp->poll(inbox, error) || failed;
            updates_received += inbox.size();
            inbox.clear();
            failed = !player.tcp->poll(inbox, error) || failed;
            reliable_received += inbox.size();
        }
    };
    // Ticks are spread over each player's period, by player, as real clients'
    // frames would be.
    const double tick = 1.0 / updates_per_second;
    std::vector<uint64_t> ticks_done(players, 0);
    std::vector<uint64_t> seconds_done(players, 0);
    const double cpu_before = process_cpu_seconds(relay.process.pid());
    const auto start = Clock::now();
    double now = 0;
    while ((now = seconds_since(start)) < seconds) {
        for (size_t index = 0; index < players; ++index) {
            // Spreads players over one tick: with 8 players at 30 updates a second, player 4
            // starts 1/60 s in.
            const double offset = tick * static_cast<double>(index) / static_cast<double>(players);
            const int slot = static_cast<int>(index % kRoomPlayers + 1);
            Player& player = room_players[index];
            // Sends every tick that is due, so a slow pass over the players catches up with a
            // burst and skips no tick; only sends the transport accepts are counted.
            while (offset + tick * static_cast<double>(ticks_done[index]) <= now) {
                ++ticks_done[index];
                if (player.udp->send(updates[static_cast<size_t>(slot)], error) == net::SendStatus::ok) {
                    ++updates_sent;
                }
            }
            // The reliable packet uses the same offset with a one-second period.
            while (offset + static_cast<double>(seconds_done[index]) <= now) {
                ++seconds_done[index];
                if (player.tcp->send(reliables[static_cast<size_t>(slot)], error) == net::SendStatus::ok) {
                    ++reliable_sent;
                }
            }
        }
        poll_all();
    }
    // Wall time and relay CPU are read before the drain, so the core share covers only the sending
    // phase.
    const double wall = seconds_since(start);
    const double cpu = process_cpu_seconds(relay.process.pid()) - cpu_before;
    const auto drained = Clock::now();
    // Keeps polling without sending, so packets still in flight are counted as received.
    while (seconds_since(drained) < kDrainSeconds) {
        poll_all();
    }
    if (failed) {
        error = "a player failed: " + error;
        return false;
    }
    // A broadcast reaches the other three players in its room: 100 updates sent expect 300
    // arrivals, and 291 received give 3% loss.
    const double expected = static_cast<double>(updates_sent) * (kRoomPlayers - 1);
    load.players = static_cast<int>(players);
    load.relay_core_share = cpu / wall;
    load.update_loss_percent =
        expected == 0 ? 0 : 100.0 * (expected - static_cast<double>(updates_received)) / expected;
    // True only when every accepted reliable packet reached all three roommates, by exact count.
    load.reliable_delivered = reliable_received == reliable_sent * (kRoomPlayers - 1);
    load.updates_sent_per_s = static_cast<double>(updates_sent) / wall;
    return true;
}

}  // namespace zeq::bench
