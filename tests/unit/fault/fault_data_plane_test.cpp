// The data plane under faults: the real zeq-relay killed in the middle of a
// large transfer, a player that stops reading, a flood of forged datagrams at
// the relay's UDP port, and an in-test relay that sends garbage and broken
// frames. The players' polls never wait, every failure ends in the report
// that names it, and what the rules say must arrive still arrives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_multiplayer_support.h"
#include "network/peer_packet_header.h"
#include "network_test_server.h"

namespace zeq::fault_testing {
namespace {

namespace net = zeq::network;
using net::MultiplayerResult;
using net::SendPacketResult;
using net::testing::Bytes;
using net::testing::control_header;
using net::testing::data_header;
using net::testing::p2p_frame;
using net::testing::pattern;
using net::testing::peer_packet_bytes;
using relay::RelayRosterEntry;
using relay::testing::RelayProcess;

const std::string kSecret = "fault-test-relay-secret-0123456789abcdef";
constexpr int64_t kBroadcast = 0;

// What a player may be told when the relay goes away under it.
const std::set<std::string> kRelayGoneTexts = {"TCP transport closed", "TCP transport receive failed",
                                               "TCP transport send failed", "UDP transport receive failed",
                                               "UDP transport send failed"};

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A packet whose first four bytes carry its number, so order shows.
Bytes numbered(uint32_t index, size_t size) {
    Bytes packet = pattern(size, index);
    for (int shift = 0; shift < 4; ++shift) {
        packet[static_cast<size_t>(shift)] = static_cast<uint8_t>(index >> (8 * shift));
    }
    return packet;
}

void start_relay(RelayProcess& relay, const std::vector<std::string>& extra) {
    std::string error;
    ASSERT_TRUE(relay.start(kSecret, extra, 10000, error)) << error;
}

// ---- the relay killed in the middle of a transfer ---------------------------------

TEST(DataPlaneFault, ARelayKilledMidTransferDisconnectsEveryPlayerWithoutAPartialPacket) {
    RelayProcess relay;
    start_relay(relay, {});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    PollMeter meter("data_plane_relay_killed_mid_transfer");
    PollMeter receiving("data_plane_relay_killed_mid_transfer_receivers");
    GamePlayer host(meter), first(receiving), second(receiving);
    const std::vector<GamePlayer*> players = {&host, &first, &second};
    connect_room(relay, kSecret, "trio", {{"h", 1}, {"a", 2}, {"b", 3}}, players);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // The largest packet there is: 16 MiB in some 260 reliable fragments.
    const Bytes big = pattern(net::kMaxPeerPacketBytes, 11);
    ASSERT_EQ(host.session.send_packet(kBroadcast, big, net::kTransferReliable), SendPacketResult::ok);
    ASSERT_TRUE(poll_all_until(players, [&] { return first.session.peer_packets().reassembly().partial_count() > 0; }))
        << first.describe_events();
    relay.kill_now();

    ASSERT_TRUE(poll_all_until(players, [&] {
        return std::all_of(players.begin(), players.end(), [](GamePlayer* p) { return !p->endings().empty(); });
    }));
    for (GamePlayer* player : players) {
        SCOPED_TRACE(player->describe_events());
        ASSERT_EQ(player->endings().size(), 1u);
        EXPECT_EQ(player->recorder.events.back().kind, EventKind::server_disconnected);
        EXPECT_EQ(kRelayGoneTexts.count(player->endings()[0]), 1u) << player->endings()[0];
        EXPECT_EQ(player->session.connection_status(), 0);
        // A packet is delivered whole or not at all.
        for (const Bytes& packet : player->packets()) {
            EXPECT_TRUE(packet == big) << "a packet of " << packet.size() << " bytes arrived";
        }
    }
    meter.report_and_check();
    receiving.report_and_check();
}

// ---- a player that stops reading --------------------------------------------------------

TEST(DataPlaneFault, APlayerThatStopsReadingIsDroppedAndTheOthersGetEveryPacket) {
    RelayProcess relay;
    // A queue limit far below what is sent: the stuck player overflows it.
    start_relay(relay, {"--tcp-queue-max-bytes", "200000"});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The stuck game's own polls, once it polls again, are counted apart:
    // that game then finds a full socket of data waiting.
    PollMeter meter("data_plane_stuck_player_sender");
    PollMeter receiving("data_plane_stuck_player_healthy_receiver");
    PollMeter catching_up("data_plane_stuck_player_catching_up");
    GamePlayer host(meter), stuck(catching_up), healthy(receiving);
    connect_room(relay, kSecret, "quad", {{"h", 1}, {"stuck", 2}, {"ok", 3}}, {&host, &stuck, &healthy});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // From here on the stuck player's game never polls; the others poll every frame.
    const std::vector<GamePlayer*> polling = {&host, &healthy};
    const std::string dropped = "player=stuck slot=2 reason=send queue overflow";
    std::vector<Bytes> sent;
    size_t after_drop = 0;
    const auto send_more = [&] {
        // Until the relay drops the stuck player, then 50 more for good measure.
        if (after_drop >= 50 || sent.size() >= 3000) {
            return;
        }
        const Bytes packet = numbered(static_cast<uint32_t>(sent.size()), 30000);
        const SendPacketResult result = host.session.send_packet(kBroadcast, packet, net::kTransferReliable);
        ASSERT_TRUE(result == SendPacketResult::ok || result == SendPacketResult::queue_full)
            << static_cast<int64_t>(result);
        if (result == SendPacketResult::ok) {
            sent.push_back(packet);
            after_drop += relay.log().find(dropped) != std::string::npos ? 1 : 0;
        }
    };
    const bool delivered = poll_all_until(
        polling,
        [&] {
            send_more();
            return after_drop >= 50 && healthy.packet_count() == sent.size();
        },
        std::chrono::milliseconds(30000));
    ASSERT_TRUE(delivered) << "sent " << sent.size() << ", healthy got " << healthy.packet_count() << "\n"
                           << healthy.describe_events() << "\n"
                           << relay.log();
    EXPECT_TRUE(healthy.packets() == sent) << "the healthy player's packets differ from what was sent";
    EXPECT_TRUE(healthy.endings().empty()) << healthy.describe_events();
    EXPECT_TRUE(host.endings().empty()) << host.describe_events();
    EXPECT_EQ(host.session.connection_status(), 2);
    EXPECT_EQ(healthy.session.connection_status(), 2);

    // The stuck game, once it polls again, learns that it was dropped; what
    // it did get is the start of the stream, in order.
    ASSERT_TRUE(poll_all_until({&stuck}, [&] { return !stuck.endings().empty(); })) << stuck.describe_events();
    EXPECT_EQ(stuck.recorder.events.back().kind, EventKind::server_disconnected);
    EXPECT_EQ(kRelayGoneTexts.count(stuck.endings()[0]), 1u) << stuck.endings()[0];
    const std::vector<Bytes> partial = stuck.packets();
    ASSERT_LT(partial.size(), sent.size());
    EXPECT_TRUE(std::equal(partial.begin(), partial.end(), sent.begin()));
    meter.report_and_check();
    receiving.report_and_check();
    catching_up.report_and_check();
}

// ---- a flood of forged datagrams ------------------------------------------------------------

// Sends datagrams at the relay's UDP port from many loopback addresses and
// ports: junk, authentication requests with made-up tokens, and data
// datagrams with made-up session ids that carry a well-formed packet from
// the room's host (right slot, right nonce) saying "forged".
class UdpFlood {
public:
    UdpFlood(uint16_t relay_port, uint64_t nonce) : relay_port_(relay_port), nonce_(nonce) {
        thread_ = std::thread([this] { run(); });
    }
    ~UdpFlood() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    uint64_t sent() const { return sent_; }

private:
    void run() {
        std::mt19937 random(99u);
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_port = htons(relay_port_);
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const Bytes forged_packet =
            p2p_frame(1, peer_packet_bytes(data_header(net::kTransferUnreliable, nonce_, 6), text_bytes("forged")));
        for (uint32_t round = 0; !stop_; ++round) {
            // A fresh source: 127.0.0.2 .. 127.0.0.17, a new ephemeral port.
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (fd < 0) {
                return;
            }
            sockaddr_in source{};
            source.sin_family = AF_INET;
            source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + round % 16);
            ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);  // else 127.0.0.1
            for (int i = 0; i < 64 && !stop_; ++i) {
                Bytes datagram;
                switch (i % 4) {
                case 0: {  // junk
                    datagram.resize(1 + random() % 1400);
                    for (uint8_t& b : datagram) b = static_cast<uint8_t>(random());
                    break;
                }
                case 1: {  // an authentication request with a made-up token
                    const std::string token = "zeq1.forged." + std::to_string(random());
                    datagram = test::ByteWriter()
                                   .text("ZEQU")
                                   .u8(1)
                                   .u8(1)
                                   .u16(static_cast<uint16_t>(token.size()))
                                   .text(token)
                                   .u8(1);
                    break;
                }
                default: {  // data under a guessed session id
                    Bytes session(16);
                    for (uint8_t& b : session) b = static_cast<uint8_t>(random());
                    datagram = test::ByteWriter().text("ZEQU").u8(1).u8(3).u16(16).raw(session).raw(forged_packet);
                    break;
                }
                }
                if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay),
                             sizeof relay) > 0) {
                    ++sent_;
                }
            }
            ::close(fd);
        }
    }

    const uint16_t relay_port_;
    const uint64_t nonce_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

TEST(DataPlaneFault, AUdpFloodFromForgedSourcesLeavesThePlayersTrafficAlone) {
    RelayProcess relay;
    start_relay(relay, {});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    PollMeter meter("data_plane_udp_flood");
    GamePlayer host(meter), guest(meter);
    const std::vector<GamePlayer*> players = {&host, &guest};
    connect_room(relay, kSecret, "pair", {{"h", 1}, {"g", 2}}, players);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    UdpFlood flood(relay.udp_port(), guest.session.session_nonce());
    constexpr uint64_t kFloodDatagrams = 50000;
    std::vector<Bytes> reliable_sent;
    std::set<Bytes> unreliable_sent;
    uint32_t counter = 0;
    const auto unreliable_from_host = [&] {
        size_t count = 0;
        for (const Event& e : guest.recorder.events) {
            count += e.kind == EventKind::packet && e.transfer_mode == net::kTransferUnreliable ? 1 : 0;
        }
        return count;
    };
    // Every frame the host sends one packet each way until the flood is
    // through and everything reliable has arrived.
    const bool done = poll_all_until(
        players,
        [&] {
            if (flood.sent() < kFloodDatagrams) {
                const Bytes reliable = numbered(counter, 200);
                const Bytes unreliable = numbered(counter, 100);
                ++counter;
                if (host.session.send_packet(2, reliable, net::kTransferReliable) == SendPacketResult::ok) {
                    reliable_sent.push_back(reliable);
                }
                if (host.session.send_packet(2, unreliable, net::kTransferUnreliable) == SendPacketResult::ok) {
                    unreliable_sent.insert(unreliable);
                }
                return false;
            }
            const auto reliable_got =
                std::count_if(guest.recorder.events.begin(), guest.recorder.events.end(), [](const Event& e) {
                    return e.kind == EventKind::packet && e.transfer_mode == net::kTransferReliable;
                });
            return static_cast<size_t>(reliable_got) >= reliable_sent.size();
        },
        std::chrono::milliseconds(30000));
    flood.stop();
    ASSERT_TRUE(done) << "flood sent " << flood.sent() << "; " << guest.packet_count() << " packets arrived; "
                      << guest.endings().size() << " endings";
    ASSERT_FALSE(reliable_sent.empty());

    std::vector<Bytes> reliable_got;
    ASSERT_TRUE(guest.endings().empty()) << guest.endings()[0];
    for (const Event& e : guest.recorder.events) {
        if (e.kind != EventKind::packet) {
            continue;
        }
        EXPECT_EQ(e.peer, 1);
        if (e.transfer_mode == net::kTransferReliable) {
            reliable_got.push_back(e.packet);
        } else {
            // Never one of the forged ones.
            EXPECT_EQ(unreliable_sent.count(e.packet), 1u) << std::string(e.packet.begin(), e.packet.end());
        }
    }
    EXPECT_TRUE(reliable_got == reliable_sent) << reliable_got.size() << " of " << reliable_sent.size();
    // Datagrams may be lost under a flood, but the channel keeps working.
    EXPECT_GT(unreliable_from_host(), 0u) << "no datagram got through during the flood";

    // And after it: a datagram sent now arrives (resent until it does).
    const size_t before = unreliable_from_host();
    const Bytes after = text_bytes("after the flood");
    ASSERT_TRUE(poll_all_until(players, [&] {
        EXPECT_EQ(host.session.send_packet(2, after, net::kTransferUnreliable), SendPacketResult::ok);
        return unreliable_from_host() > before;
    })) << relay.log();
    EXPECT_EQ(guest.packets().back(), after);
    EXPECT_TRUE(host.endings().empty() && guest.endings().empty()) << host.describe_events() << guest.describe_events();
    EXPECT_TRUE(relay.running());
    std::cout << "forged datagrams sent: " << flood.sent() << std::endl;
    meter.report_and_check();
    int exit_code = -1;
    EXPECT_TRUE(relay.stop(10000, exit_code)) << "the relay did not survive the flood";
    EXPECT_EQ(exit_code, 0) << relay.log();
}

// ---- an in-test relay that breaks the protocol ------------------------------------------------

// Answers one player's handshakes like a relay would (the player in slot 2,
// the host in slot 1), then lets the test write raw frames and datagrams.
class FakeRelay {
public:
    static constexpr const char* kSession = "fake-session";
    static constexpr uint32_t kFrameMax = 65536;

    bool ready() const { return tcp_.listening() && udp_.bound(); }
    std::string descriptor() const {
        return net::testing::descriptor_json(tcp_.endpoint().port, kFrameMax, udp_.endpoint().port, 1200, "127.0.0.1");
    }
    // Serves both handshakes on a helper thread while the game polls.
    void serve_handshakes() {
        thread_ = std::thread([this] {
            test::Bytes hello;
            handshakes_ok_ = tcp_.serve_handshake(test::standard_tcp_ack()) && udp_.receive(hello) &&
                             udp_.reply(test::udp_ack(kSession, 1200));
        });
    }
    bool finish_handshakes() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return handshakes_ok_;
    }
    ~FakeRelay() { finish_handshakes(); }

    test::TcpTestServer tcp_;
    test::UdpTestServer udp_;

private:
    std::thread thread_;
    bool handshakes_ok_ = false;
};

struct BrokenStream {
    const char* name;
    Bytes bytes;         // written to the player's TCP stream
    bool close_after;    // the relay then closes the connection
    const char* ending;  // the text the player is disconnected with
};

void PrintTo(const BrokenStream& c, std::ostream* out) { *out << c.name; }

class FakeRelayFault : public ::testing::TestWithParam<BrokenStream> {};

TEST_P(FakeRelayFault, GarbageIsDroppedThenTheBrokenStreamEndsTheConnection) {
    const BrokenStream& fault = GetParam();
    FakeRelay relay;
    ASSERT_TRUE(relay.ready());
    PollMeter meter(std::string("data_plane_fake_relay_") + fault.name);
    GamePlayer game(meter);
    relay.serve_handshakes();
    ASSERT_EQ(game.session.connect_from_test_context(relay.descriptor(), "me"), MultiplayerResult::ok);
    ASSERT_TRUE(poll_all_until({&game}, [&] { return game.has(EventKind::connected) || !game.endings().empty(); }));
    ASSERT_TRUE(relay.finish_handshakes());
    ASSERT_TRUE(game.has(EventKind::connected)) << game.describe_events();
    // The player's first poll told the host it is there and sent its
    // keepalive; taking both in now lets the relay close cleanly later
    // (unread bytes would turn a close into a reset).
    test::Bytes presence;
    ASSERT_TRUE(relay.tcp_.read_frame(presence));
    EXPECT_EQ(net::testing::open_frame(presence).header.kind, net::kPeerPacketPresence);
    test::Bytes keepalive;
    ASSERT_TRUE(relay.tcp_.read_frame(keepalive));
    EXPECT_TRUE(net::testing::is_keepalive(keepalive));

    const uint64_t nonce = 0x1122334455667788ull;
    ASSERT_TRUE(relay.tcp_.send_frame(
        p2p_frame(1, peer_packet_bytes(control_header(net::kPeerPacketHostAnnouncement, nonce), text_bytes("{}")))));
    ASSERT_TRUE(poll_all_until({&game}, [&] { return game.session.session_nonce() == nonce; }));
    // Having learned the nonce, it says so to the room.
    ASSERT_TRUE(relay.tcp_.read_frame(presence));
    EXPECT_EQ(net::testing::open_frame(presence).header.session_nonce, nonce);

    // Garbage of every kind, on both channels; none of it is delivered and
    // none of it ends the connection.
    const auto data = [&](uint8_t mode, uint64_t with_nonce, const std::string& text) {
        return peer_packet_bytes(data_header(mode, with_nonce, text.size()), text_bytes(text));
    };
    Bytes bad_magic = data(net::kTransferReliable, nonce, "bad magic");
    bad_magic[0] = 'X';
    net::PeerPacketHeader first_of_two = data_header(net::kTransferReliable, nonce, 20, 77);
    first_of_two.fragment_count = 2;
    std::mt19937 random(3u);
    Bytes noise(300);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    const std::vector<Bytes> tcp_garbage = {
        {0x01, 0x02, 0x03},
        noise,
        p2p_frame(9, data(net::kTransferReliable, nonce, "slot 9 is not in the room")),
        p2p_frame(1, bad_magic),
        p2p_frame(1, data(net::kTransferReliable, nonce + 1, "another session")),
        p2p_frame(1, data(net::kTransferUnreliable, nonce, "unreliable over tcp")),
        p2p_frame(1, Bytes(32, 0)),
        p2p_frame(1, peer_packet_bytes(first_of_two, Bytes(10, 'f'))),  // never completed
    };
    for (const Bytes& frame : tcp_garbage) {
        ASSERT_TRUE(relay.tcp_.send_frame(frame));
    }
    const std::vector<Bytes> udp_garbage = {
        noise,
        test::udp_data("other-session", p2p_frame(1, data(net::kTransferUnreliable, nonce, "forged"))),
        test::udp_data(FakeRelay::kSession, p2p_frame(1, data(net::kTransferReliable, nonce, "reliable over udp"))),
        test::udp_data(FakeRelay::kSession, {0x00}),
    };
    for (const Bytes& datagram : udp_garbage) {
        ASSERT_TRUE(relay.udp_.reply(datagram));
    }
    // Then one good packet each way: they arrive, and nothing else did.
    const std::string reliable = "reliable after the garbage";
    const std::string unreliable = "unreliable after the garbage";
    ASSERT_TRUE(relay.tcp_.send_frame(p2p_frame(1, data(net::kTransferReliable, nonce, reliable))));
    ASSERT_TRUE(relay.udp_.reply(
        test::udp_data(FakeRelay::kSession, p2p_frame(1, data(net::kTransferUnreliable, nonce, unreliable)))));
    ASSERT_TRUE(poll_all_until({&game}, [&] { return game.packet_count() >= 2 || !game.endings().empty(); }));
    const std::vector<Bytes> packets = game.packets();
    EXPECT_EQ(std::set<Bytes>(packets.begin(), packets.end()),
              (std::set<Bytes>{text_bytes(reliable), text_bytes(unreliable)}))
        << game.describe_events();
    EXPECT_TRUE(game.endings().empty()) << game.describe_events();
    EXPECT_EQ(game.session.connection_status(), 2);

    // The broken stream, behind a good packet in the same write: that packet
    // is delivered, and before the connection ends.
    const std::string last_words = "sent just before the break";
    Bytes stream = test::tcp_frame(p2p_frame(1, data(net::kTransferReliable, nonce, last_words)));
    stream.insert(stream.end(), fault.bytes.begin(), fault.bytes.end());
    ASSERT_TRUE(relay.tcp_.send(stream));
    if (fault.close_after) {
        relay.tcp_.close_client();
    }
    ASSERT_TRUE(poll_all_until({&game}, [&] { return !game.endings().empty(); })) << game.describe_events();
    ASSERT_EQ(game.endings().size(), 1u);
    EXPECT_EQ(game.recorder.events.back().kind, EventKind::server_disconnected);
    EXPECT_EQ(game.endings()[0], fault.ending);
    EXPECT_EQ(game.session.connection_status(), 0);
    ASSERT_EQ(game.packets().size(), 3u) << game.describe_events();
    EXPECT_EQ(game.packets().back(), text_bytes(last_words));
    meter.report_and_check();
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FakeRelayFault,
    ::testing::Values(BrokenStream{"oversized_frame", test::ByteWriter().u32(FakeRelay::kFrameMax + 1).fill(64, 0xAB),
                                   false, "TCP transport frame exceeds the negotiated limit"},
                      BrokenStream{"zero_length_frame", test::ByteWriter().u32(0), false,
                                   "TCP transport frame exceeds the negotiated limit"},
                      BrokenStream{"dies_mid_frame", test::ByteWriter().u32(1000).fill(100, 0xCD), true,
                                   "TCP transport closed"},
                      BrokenStream{"header_then_closed", test::ByteWriter().u32(1000), true, "TCP transport closed"}),
    [](const ::testing::TestParamInfo<BrokenStream>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zeq::fault_testing
