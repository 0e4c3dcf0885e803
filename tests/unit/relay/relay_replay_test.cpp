// The real zeq-relay against datagrams captured on the path and sent again:
// data datagrams of a player, from another address or from the player's own,
// and the player's authentication request. None of them may move the
// player's session, reach another player or cost the player a packet; a
// client that asks again after a lost acknowledgement still gets in.

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "network/udp_datagram.h"
#include "relay_duo.h"

namespace zeq::relay::testing {
namespace {

namespace net = zeq::network;
using Clock = std::chrono::steady_clock;

using RelayReplayTest = RelayDuoTest;
// The library's clients, and clients that send plain envelopes, which the
// relay tells apart by their content.
using RelayReplayEveryClientTest = RelayDuoPacketsTest;

const char kReplayedDrops[] = "zeq_relay_drops_total{reason=\"replayed\"}";
const char kRepeatedAuth[] = "zeq_relay_handshakes_rejected_total{channel=\"udp\",reason=\"auth_repeated\"}";
const char kUdpAccepted[] = "zeq_relay_handshakes_accepted_total{channel=\"udp\"}";

// Waits up to the deadline for a datagram on `fd` and reads it; empty on the deadline.
std::vector<uint8_t> receive_within_deadline(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, kDuoDeadlineMs) != 1) {
        return {};
    }
    std::vector<uint8_t> datagram(65536);
    const ssize_t got = ::recv(fd, datagram.data(), datagram.size(), 0);
    datagram.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return datagram;
}

// A copy of one of the player's datagrams, from a third address or from the
// player's own (a duplicate on the path, or someone forging the address),
// whether it is the oldest one the relay has seen or the latest. From the
// player's own address only numbered datagrams can be told from the game
// sending the same bytes again.
TEST_P(RelayReplayEveryClientTest, ACopyOfAnOldDatagramMovesNothingAndDeliversNothing) {
    std::vector<std::vector<uint8_t>> captured;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(passes(guest_, host_, "up-" + std::to_string(i)));
        ASSERT_TRUE(passes(host_, guest_, "down-" + std::to_string(i)));
        captured.push_back(router_.last_forwarded());
    }
    struct Case {
        const char* name;
        const std::vector<uint8_t>& datagram;
        bool from_the_players_address;
    };
    const Case cases[] = {
        {"the oldest, from a third address", captured.front(), false},
        {"the latest, from a third address", captured.back(), false},
        {"the oldest, from the player's address", captured.front(), true},
        {"the latest, from the player's address", captured.back(), true},
    };
    Stranger stranger;
    ASSERT_GE(stranger.fd, 0);
    size_t copies = 0;
    for (const Case& c : cases) {
        if (c.from_the_players_address && GetParam() == DuoPackets::plain) {
            continue;
        }
        ++copies;
        if (c.from_the_players_address) {
            ASSERT_TRUE(router_.send_as_player(c.datagram)) << c.name;
        } else {
            stranger.send_to_relay(relay_.udp_port(), c.datagram);
        }
        // The guest's marker travels behind the copy and must be the only
        // thing new at the host; the host's answer must reach the guest
        // through its own port, and the stranger must get nothing.
        host_.udp_in.clear();
        guest_.udp_in.clear();
        ASSERT_TRUE(passes(guest_, host_, std::string("marker after ") + c.name));
        EXPECT_EQ(host_.udp_in.size(), 1u) << c.name;
        ASSERT_TRUE(passes(host_, guest_, std::string("answer after ") + c.name));
        EXPECT_EQ(guest_.udp_in.size(), 1u) << c.name;
        EXPECT_FALSE(stranger.received_anything()) << c.name;
    }
    EXPECT_EQ(moves(), 0u) << relay_.log();
    EXPECT_EQ(metric("zeq_relay_migrations_total"), 0);
    EXPECT_EQ(metric(kReplayedDrops), copies);
    EXPECT_NE(relay_.log().find("dropped udp peer=127.0.0.1:"), std::string::npos) << relay_.log();
    EXPECT_NE(relay_.log().find("room=duo player=d2 slot=2 reason=replayed datagram"), std::string::npos)
        << relay_.log();
}

// Someone on the path sends the player's latest datagram again from its own
// address once a second for five seconds, while the match goes on at 50
// packets a second each way. The player loses nothing in either direction,
// and its session never leaves it.
TEST_P(RelayReplayEveryClientTest, ReplaysOnceASecondCostThePlayerNothing) {
    ASSERT_TRUE(passes(guest_, host_, "hello"));
    ASSERT_TRUE(passes(host_, guest_, "hello"));
    Stranger stranger;
    ASSERT_GE(stranger.fd, 0);
    std::vector<std::vector<uint8_t>> up;
    std::vector<std::vector<uint8_t>> down;
    int replays = 0;
    const auto start = Clock::now();
    auto next_packet = start;
    auto next_replay = start + std::chrono::milliseconds(500);
    constexpr int kReplays = 5;
    const auto packet_interval = std::chrono::milliseconds(20);
    // The match: one packet each way every 20 ms; the replays in between.
    ASSERT_TRUE(pump_both_until(
        [&] {
            const auto now = Clock::now();
            if (now >= next_packet) {
                up.push_back(guest_.next_packet("up-" + std::to_string(up.size())));
                guest_.send(up.back());
                down.push_back(host_.next_packet("down-" + std::to_string(down.size())));
                host_.send(down.back());
                next_packet += packet_interval;
            }
            if (replays < kReplays && now >= next_replay) {
                stranger.send_to_relay(relay_.udp_port(), router_.last_forwarded());
                ++replays;
                next_replay += std::chrono::seconds(1);
            }
            return replays == kReplays && now >= next_replay - std::chrono::milliseconds(500);
        },
        kDuoDeadlineMs));
    // Markers behind everything: once both are in, all that was sent before
    // them has either arrived or is lost.
    const std::vector<uint8_t> up_marker = guest_.next_packet("up marker");
    const std::vector<uint8_t> down_marker = host_.next_packet("down marker");
    guest_.send(up_marker);
    host_.send(down_marker);
    const bool markers_in = pump_both_until([&] { return host_.has(up_marker) && guest_.has(down_marker); });
    size_t lost_up = 0;
    for (const auto& packet : up) {
        lost_up += host_.has(packet) ? 0 : 1;
    }
    size_t lost_down = 0;
    for (const auto& packet : down) {
        lost_down += guest_.has(packet) ? 0 : 1;
    }
    EXPECT_TRUE(markers_in) << relay_.log();
    EXPECT_EQ(lost_up, 0u) << "of " << up.size() << " from the player";
    EXPECT_EQ(lost_down, 0u) << "of " << down.size() << " to the player";
    EXPECT_FALSE(stranger.received_anything());
    EXPECT_EQ(moves(), 0u) << relay_.log();
    EXPECT_EQ(metric(kReplayedDrops), kReplays);
}

INSTANTIATE_TEST_SUITE_P(Clients, RelayReplayEveryClientTest,
                         ::testing::Values(DuoPackets::peer_packets, DuoPackets::plain), duo_packets_name);

// The player's authentication request sent again from another address:
// refused and counted, and the player's session goes on as it was.
TEST_F(RelayReplayTest, AReplayedAuthenticationFromAnotherAddressIsRefused) {
    ASSERT_TRUE(passes(guest_, host_, "before"));
    Stranger stranger;
    ASSERT_GE(stranger.fd, 0);
    stranger.send_to_relay(relay_.udp_port(), guest_auth_request_);
    ASSERT_TRUE(passes(guest_, host_, "after, up"));
    ASSERT_TRUE(passes(host_, guest_, "after, down"));
    EXPECT_FALSE(stranger.received_anything());
    EXPECT_EQ(metric(kRepeatedAuth), 1);
    EXPECT_EQ(metric(kUdpAccepted), 2);
    EXPECT_NE(relay_.log().find("rejected udp peer=127.0.0.1:"), std::string::npos) << relay_.log();
    EXPECT_NE(relay_.log().find("room=duo player=d2 slot=2 reason=repeated authentication"), std::string::npos)
        << relay_.log();
    EXPECT_EQ(moves(), 0u) << relay_.log();
}

// The same request from the player's own address is what a client sends
// when it asks again: it gets its acknowledgement again, and the session it
// already uses stays as it is.
TEST_F(RelayReplayTest, TheSameRequestFromThePlayersAddressLeavesTheSessionAsItIs) {
    ASSERT_TRUE(passes(guest_, host_, "before"));
    const size_t replies = router_.outbound()[0].received;
    ASSERT_TRUE(router_.send_as_player(guest_auth_request_));
    ASSERT_TRUE(pump_both_until([&] { return router_.outbound()[0].received == replies + 1; })) << relay_.log();
    ASSERT_TRUE(passes(guest_, host_, "after, up"));
    ASSERT_TRUE(passes(host_, guest_, "after, down"));
    EXPECT_EQ(metric(kRepeatedAuth), 0);
    EXPECT_EQ(metric(kUdpAccepted), 2);
}

// A client whose acknowledgement was lost asks again with the same request
// from the same socket: both answers name the same session, and it works
// both ways. The socket is a fresh one, after the player rejoined over TCP,
// as a player does after its connection failed: a rejoin ends the old
// session, so a request from a new address is a first one again.
TEST_F(RelayReplayTest, ARetryAfterALostAcknowledgementGetsTheSameSession) {
    guest_.udp.close();
    guest_.tcp.close();
    std::string error;
    ASSERT_TRUE(guest_.tcp.connect(tcp_endpoint("d2"), nullptr, error)) << error;
    Stranger client;
    ASSERT_GE(client.fd, 0);
    std::vector<uint8_t> request;
    ASSERT_TRUE(net::build_udp_auth_request(tcp_endpoint("d2").token, 1, request, error)) << error;
    ASSERT_EQ(request, guest_auth_request_);
    client.send_to_relay(relay_.udp_port(), request);
    const std::vector<uint8_t> lost = receive_within_deadline(client.fd);
    client.send_to_relay(relay_.udp_port(), request);
    const std::vector<uint8_t> answer = receive_within_deadline(client.fd);
    net::UdpAuthAcknowledgement first;
    net::UdpAuthAcknowledgement second;
    ASSERT_TRUE(net::read_udp_auth_acknowledgement(lost.data(), lost.size(), 1, first, error)) << error;
    ASSERT_TRUE(net::read_udp_auth_acknowledgement(answer.data(), answer.size(), 1, second, error)) << error;
    EXPECT_EQ(first.session_id, second.session_id);
    EXPECT_EQ(second.player_slot, 2);

    const std::vector<uint8_t> up = guest_.next_packet("up with the answer's session");
    client.send_to_relay(relay_.udp_port(), net::build_udp_data_datagram(second.session_id, up.data(), up.size()));
    ASSERT_TRUE(pump_until({&host_}, [&] { return host_.has(up); })) << relay_.log();
    const std::vector<uint8_t> down = host_.next_packet("down to the client");
    host_.send(down);
    EXPECT_EQ(receive_within_deadline(client.fd),
              net::build_udp_data_datagram(second.session_id, down.data(), down.size()));
    EXPECT_EQ(metric(kRepeatedAuth), 0);
}

// The library's own client: its acknowledgement is lost on the way, its
// connect ends in the time-out, and its next connect with the same
// descriptor through the same router gets in and works both ways.
TEST_F(RelayReplayTest, TheLibrarysClientGetsInOnItsNextConnectAfterALostAcknowledgement) {
    guest_.udp.close();
    router_.drop_replies(1);
    std::string error;
    EXPECT_FALSE(guest_.udp.connect(udp_endpoint("d2", router_.port()), nullptr, error));
    EXPECT_EQ(error, "UDP transport authentication was rejected");
    ASSERT_TRUE(guest_.udp.connect(udp_endpoint("d2", router_.port()), nullptr, error)) << error << relay_.log();
    ASSERT_TRUE(passes(guest_, host_, "up after the retry"));
    ASSERT_TRUE(passes(host_, guest_, "down after the retry"));
    EXPECT_EQ(metric(kRepeatedAuth), 0);
}

}  // namespace
}  // namespace zeq::relay::testing
