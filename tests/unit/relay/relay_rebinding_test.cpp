// The real zeq-relay when a player's router gives its datagrams a new source
// port in the middle of a match: the player's datagram session follows it,
// in both directions, from the first datagram after the switch; datagrams
// from anywhere else that cannot prove to be the player's move nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/udp_datagram.h"
#include "relay_duo.h"

namespace zeq::relay::testing {
namespace {

namespace net = zeq::network;

using RelayRebindingTest = RelayDuoTest;
// The library's clients and clients that send plain envelopes alike.
using RelayRebindingEveryClientTest = RelayDuoPacketsTest;

TEST_P(RelayRebindingEveryClientTest, BothDirectionsResumeWithTheFirstDatagramAfterTheSwitch) {
    // A match under way, both ways.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(passes(guest_, host_, "up-" + std::to_string(i)));
        ASSERT_TRUE(passes(host_, guest_, "down-" + std::to_string(i)));
    }
    EXPECT_EQ(moves(), 0u);
    std::string error;
    ASSERT_TRUE(router_.rebind(error)) << error;

    // Up: the guest's first datagram from the new port reaches the host.
    const std::vector<uint8_t> up = guest_.next_packet("first up after the switch");
    guest_.send(up);
    ASSERT_TRUE(pump_both_until([&] { return host_.has(up); })) << relay_.log();
    EXPECT_EQ(host_.udp_in.back(), up);
    const size_t at_old_port = router_.outbound()[0].received;
    // Down: the host's first datagram after that reaches the guest through
    // the new port; the old one gets nothing more.
    const std::vector<uint8_t> down = host_.next_packet("first down after the switch");
    host_.send(down);
    ASSERT_TRUE(pump_both_until([&] { return guest_.has(down); })) << relay_.log();
    EXPECT_EQ(guest_.udp_in.back(), down);
    ASSERT_TRUE(passes(guest_, host_, "and on"));
    ASSERT_TRUE(passes(host_, guest_, "and on"));
    const std::vector<UdpRebindingForwarder::Outbound> ports = router_.outbound();
    EXPECT_EQ(ports[0].received, at_old_port);
    EXPECT_EQ(ports[1].received, 2u);

    // One line and one count per move, naming both ports.
    EXPECT_EQ(moves(), 1u) << relay_.log();
    EXPECT_NE(relay_.log().find("from=127.0.0.1:" + std::to_string(ports[0].port) +
                                " to=127.0.0.1:" + std::to_string(ports[1].port)),
              std::string::npos)
        << relay_.log();
    EXPECT_EQ(metric("zeq_relay_migrations_total"), 1);
}

// A router that rebinds twice in a row: each switch is followed with the
// first datagram after it, however close together they come, and the
// replies always go to the newest port.
TEST_P(RelayRebindingEveryClientTest, EverySwitchIsFollowedAtOnce) {
    ASSERT_TRUE(passes(guest_, host_, "hello"));
    for (size_t port = 1; port <= 3; ++port) {
        std::string error;
        ASSERT_TRUE(router_.rebind(error)) << error;
        ASSERT_TRUE(passes(guest_, host_, "up from port " + std::to_string(port)));
        ASSERT_TRUE(passes(host_, guest_, "down to port " + std::to_string(port)));
        const std::vector<UdpRebindingForwarder::Outbound> ports = router_.outbound();
        EXPECT_EQ(ports[port].received, 1u) << "port " << port;
        EXPECT_EQ(ports[port - 1].received, 1u) << "port " << port - 1 << " got more after the switch";
    }
    EXPECT_EQ(moves(), 3u) << relay_.log();
    EXPECT_EQ(metric("zeq_relay_migrations_total"), 3);
}

INSTANTIATE_TEST_SUITE_P(Clients, RelayRebindingEveryClientTest,
                         ::testing::Values(DuoPackets::peer_packets, DuoPackets::plain), duo_packets_name);

// A session id alone proves nothing: it travels in the clear. From another
// address, a datagram moves the session only with the right id, a valid
// envelope from the session's own slot and a peer packet newer than any the
// relay has seen from the player; the others deliver nothing.
TEST_F(RelayRebindingTest, ForgedDatagramsFromElsewhereDeliverNothingAndMoveNothing) {
    ASSERT_TRUE(passes(guest_, host_, "hello"));
    std::vector<uint8_t> session = guest_session();
    ASSERT_EQ(session.size(), kDuoSessionIdBytes);
    std::vector<uint8_t> wrong_session = session;
    wrong_session[0] ^= 0x01;
    const std::vector<uint8_t> undecodable = {0xff, 0xff, 0xff};
    const std::string text = "forged";
    struct Case {
        const char* name;
        std::vector<uint8_t> session;
        std::vector<uint8_t> payload;
    };
    const uint32_t ahead = 1000;
    const Case cases[] = {
        {"wrong session id", wrong_session, peer_packet_envelope(2, ahead, text)},
        {"the host's slot", session, peer_packet_envelope(1, ahead, text)},
        {"a slot off the roster", session, peer_packet_envelope(3, ahead, text)},
        {"no valid envelope", session, undecodable},
        {"no peer packet", session,
         p2p_envelope(2, {'n', 'o', ' ', 'p', 'e', 'e', 'r', ' ', 'p', 'a', 'c', 'k', 'e', 't'})},
    };
    Stranger stranger;
    ASSERT_GE(stranger.fd, 0);
    size_t forwarded = router_.forwarded();
    for (const Case& c : cases) {
        stranger.send_to_relay(relay_.udp_port(),
                               net::build_udp_data_datagram(c.session, c.payload.data(), c.payload.size()));
        // The guest's marker travels behind the forgery and must reach the
        // host as the only thing new there; the host's answer must reach the
        // guest where it always did.
        host_.udp_in.clear();
        guest_.udp_in.clear();
        ASSERT_TRUE(passes(guest_, host_, std::string("marker after ") + c.name));
        EXPECT_EQ(host_.udp_in.size(), 1u) << c.name;
        ASSERT_TRUE(passes(host_, guest_, std::string("answer after ") + c.name));
        EXPECT_FALSE(stranger.received_anything()) << c.name;
        forwarded += 1;
        EXPECT_EQ(router_.forwarded(), forwarded) << c.name;
    }
    EXPECT_EQ(moves(), 0u) << relay_.log();
    EXPECT_EQ(metric("zeq_relay_migrations_total"), 0);
}

}  // namespace
}  // namespace zeq::relay::testing
