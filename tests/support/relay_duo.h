#pragma once

// Two players in one room of the real zeq-relay (Linux): the host in slot 1
// talks to the relay directly, the guest in slot 2 through a
// UdpRebindingForwarder, its home router. What both send over UDP is what
// the multiplayer object sends: a P2P envelope holding a data peer packet,
// with one sequence number per packet that grows for the player's whole
// life. Whether something was NOT delivered is decided with markers that
// travel behind it, never by waiting.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "network/tcp_transport.h"
#include "network/udp_transport.h"
#include "relay_process_support.h"
#include "relay_token/token_claims.h"
#include "udp_rebinding_forwarder.h"

namespace zeq::relay::testing {

using Frames = std::vector<std::vector<uint8_t>>;

inline constexpr int kDuoDeadlineMs = 10000;
inline constexpr size_t kDuoSessionIdBytes = 16;

// A broadcast P2P envelope from `source` whose payload is `payload` as it stands.
std::vector<uint8_t> p2p_envelope(uint8_t source, const std::vector<uint8_t>& payload);
// The same, carrying an unreliable data peer packet with `sequence` and `text`.
std::vector<uint8_t> peer_packet_envelope(uint8_t source, uint32_t sequence, const std::string& text);

// What a player's datagrams hold: the library's peer packets, or plain
// envelopes (what a client other than the library's may send; the relay
// finds no sequence number in them).
enum class DuoPackets { peer_packets, plain };

struct DuoPlayer {
    std::string id;
    uint8_t slot = 0;
    DuoPackets packets = DuoPackets::peer_packets;
    zeq::network::TcpTransport tcp;
    zeq::network::UdpTransport udp;
    Frames udp_in;
    uint32_t last_sequence = 0;  // of the last packet made; the first gets 1

    // The envelope of this player's next packet, `text` as its bytes
    // (after the packet's number, for plain envelopes).
    std::vector<uint8_t> next_packet(const std::string& text);
    void pump();
    // Queues `bytes` on the UDP transport and writes them.
    void send(const std::vector<uint8_t>& bytes);
    bool has(const std::vector<uint8_t>& bytes) const;
};

// A UDP socket on 127.0.0.1 that is nobody's player.
struct Stranger {
    Stranger();
    ~Stranger();
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;
    void send_to_relay(uint16_t port, const std::vector<uint8_t>& datagram) const;
    // Whether a datagram is waiting, without waiting for one.
    bool received_anything() const;
    int fd = -1;
};

// The value of `series` (name and labels) in the relay's /metrics; -1 when
// it cannot be read.
double scrape(uint16_t port, const std::string& series);

size_t count_of(const std::string& text, const std::string& part);

class RelayDuoTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Seats `player` over TCP and authenticates its UDP channel at `udp_port`.
    void join(DuoPlayer& player, const std::string& id, uint16_t udp_port);
    // What `id` connects with: its token for the room (one per player, minted
    // once, as a descriptor carries it), and the relay's TCP
    // port or, with a `udp_port`, that port and the unreliable channel's limits.
    zeq::network::TransportEndpoint tcp_endpoint(const std::string& id);
    zeq::network::TransportEndpoint udp_endpoint(const std::string& id, uint16_t udp_port);

    // `from` sends `text` as its next packet and it arrives at `to`.
    ::testing::AssertionResult passes(DuoPlayer& from, DuoPlayer& to, const std::string& text);
    // Pumps both players until `done` holds; false on the deadline.
    bool pump_both_until(const std::function<bool()>& done, int timeout_ms = kDuoDeadlineMs);
    // Waits until the router has passed on `count` datagrams in all.
    bool router_forwarded(size_t count);

    // The guest's session id, read from its last datagram through the router.
    std::vector<uint8_t> guest_session() const;
    // A data datagram of the guest's session around `payload`.
    std::vector<uint8_t> guest_datagram(const std::vector<uint8_t>& payload) const;
    // The moves of the guest's session the relay logged.
    size_t moves() const;
    double metric(const std::string& series) const { return scrape(relay_.metrics_port(), series); }

    // Both players send `packets` from now on.
    void send_packets(DuoPackets packets) { host_.packets = guest_.packets = packets; }

    RelayProcess relay_;
    UdpRebindingForwarder router_;
    DuoPlayer host_;
    DuoPlayer guest_;
    std::map<std::string, std::string> tokens_;
    // The guest's authentication request as the router passed it on.
    std::vector<uint8_t> guest_auth_request_;
};

// For suites that run once with each kind of packets.
class RelayDuoPacketsTest : public RelayDuoTest, public ::testing::WithParamInterface<DuoPackets> {
protected:
    void SetUp() override {
        RelayDuoTest::SetUp();
        send_packets(GetParam());
    }
};

std::string duo_packets_name(const ::testing::TestParamInfo<DuoPackets>& info);

}  // namespace zeq::relay::testing
