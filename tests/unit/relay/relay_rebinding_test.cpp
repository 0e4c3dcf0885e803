// The real zeq-relay when a player's router gives its datagrams a new source
// port in the middle of a match: the player's datagram session follows it,
// in both directions, from the first datagram after the switch; datagrams
// from anywhere else that cannot prove to be the player's move nothing.
//
// The player in slot 2 reaches the relay through UdpRebindingForwarder, the
// host in slot 1 directly. Whether something was NOT delivered is decided
// with markers that travel behind it, never by waiting.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/data_plane_envelope.h"
#include "network/tcp_transport.h"
#include "network/udp_datagram.h"
#include "network/udp_transport.h"
#include "relay_process_support.h"
#include "relay_token/relay_token.h"
#include "udp_rebinding_forwarder.h"

namespace zeq::relay::testing {
namespace {

namespace net = zeq::network;
using Frames = std::vector<std::vector<uint8_t>>;
using Clock = std::chrono::steady_clock;

constexpr int kDeadlineMs = 10000;
constexpr size_t kSessionIdBytes = 16;
const std::string kSecret = "rebinding-test-secret-0123456789abcdef";
const std::vector<RelayRosterEntry> kDuo = {{"d1", 1}, {"d2", 2}};

std::vector<uint8_t> envelope(uint8_t source, const std::string& text) {
    net::DataPlaneEnvelope record;
    record.message_kind = net::kMessageKindP2p;
    record.p2p_metadata = net::kP2pMetadataKtpv;
    record.route_kind = net::kRouteBroadcast;
    record.source_slot = source;
    record.payload.assign(text.begin(), text.end());
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(net::encode_envelope(record, bytes, error)) << error;
    return bytes;
}

struct Player {
    std::string id;
    uint8_t slot = 0;
    net::TcpTransport tcp;
    net::UdpTransport udp;
    Frames udp_in;

    void pump() {
        Frames ignored;
        std::string error;
        if (tcp.state() == net::TransportState::connected) {
            EXPECT_TRUE(tcp.poll(ignored, error)) << id << ": " << error;
        }
        if (udp.state() == net::TransportState::connected) {
            EXPECT_TRUE(udp.poll(udp_in, error)) << id << ": " << error;
        }
    }
    void send(const std::vector<uint8_t>& bytes) {
        std::string error;
        EXPECT_EQ(udp.send(bytes, error), net::SendStatus::ok) << id << ": " << error;
        pump();  // writes it
    }
    bool has(const std::vector<uint8_t>& bytes) const {
        return std::find(udp_in.begin(), udp_in.end(), bytes) != udp_in.end();
    }
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// A UDP socket on 127.0.0.1 that is nobody's player.
struct Stranger {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ~Stranger() { ::close(fd); }
    void send_to_relay(uint16_t port, const std::vector<uint8_t>& datagram) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                           sizeof address),
                  static_cast<ssize_t>(datagram.size()));
    }
    bool received_anything() const {
        char byte = 0;
        return ::recv(fd, &byte, 1, 0) >= 0;
    }
};

// The value of `series` in the relay's /metrics; -1 when it cannot be read.
double scrape(uint16_t port, const std::string& series) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        pollfd ready{fd, POLLIN, 0};
        while (::poll(&ready, 1, kDeadlineMs) == 1) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            answer.append(buffer, static_cast<size_t>(got));
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    const size_t at = answer.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::atof(answer.c_str() + at + series.size() + 2);
}

class RelayRebindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(relay_.start(kSecret, {"--metrics-listen", "127.0.0.1:0"}, kDeadlineMs, error)) << error;
        ASSERT_TRUE(router_.start(relay_.udp_port(), error)) << error;
        join(host_, "d1", relay_.udp_port());
        join(guest_, "d2", router_.port());
    }

    void TearDown() override {
        if (relay_.running()) {
            int exit_code = -1;
            EXPECT_TRUE(relay_.stop(kDeadlineMs, exit_code));
            EXPECT_EQ(exit_code, 0) << relay_.log();
        }
    }

    void join(Player& player, const std::string& id, uint16_t udp_port) {
        player.id = id;
        player.slot = roster_slot_of(kDuo, id);
        RelayTokenClaims claims;
        claims.room_id = "duo";
        claims.player_id = id;
        claims.roster = kDuo;
        claims.expires_at_unix_ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            600000);
        std::string token;
        std::string error;
        ASSERT_TRUE(mint_relay_token(claims, kSecret, token, error)) << error;
        net::TransportEndpoint endpoint;
        endpoint.host = "127.0.0.1";
        endpoint.port = relay_.tcp_port();
        endpoint.token = token;
        ASSERT_TRUE(player.tcp.connect(endpoint, nullptr, error)) << id << ": " << error;
        endpoint.port = udp_port;
        endpoint.payload_max_bytes = 1200;
        endpoint.envelope_version = 1;
        ASSERT_TRUE(player.udp.connect(endpoint, nullptr, error)) << id << ": " << error;
    }

    // `from` sends `bytes` and it arrives at `to`.
    ::testing::AssertionResult passes(Player& from, Player& to, const std::string& text) {
        const std::vector<uint8_t> bytes = envelope(from.slot, text);
        from.send(bytes);
        if (!pump_until({&host_, &guest_}, [&] { return to.has(bytes); })) {
            return ::testing::AssertionFailure() << "\"" << text << "\" from " << from.id << " did not arrive; log:\n"
                                                 << relay_.log();
        }
        return ::testing::AssertionSuccess();
    }

    // Waits until the router has passed on `count` datagrams in all.
    bool router_forwarded(size_t count) {
        return pump_until({&host_, &guest_}, [&] { return router_.forwarded() >= count; });
    }

    std::vector<uint8_t> guest_session() const {
        const std::vector<uint8_t> seen = router_.last_forwarded();
        if (seen.size() < net::kUdpDataPrefixBytes + kSessionIdBytes) {
            return {};
        }
        return {seen.begin() + net::kUdpDataPrefixBytes, seen.begin() + net::kUdpDataPrefixBytes + kSessionIdBytes};
    }

    size_t moves() const { return count_of(relay_.log(), "moved room=duo player=d2 slot=2 via=udp"); }

    RelayProcess relay_;
    UdpRebindingForwarder router_;
    Player host_;
    Player guest_;
};

TEST_F(RelayRebindingTest, BothDirectionsResumeWithTheFirstDatagramAfterTheSwitch) {
    // A match under way, both ways.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(passes(guest_, host_, "up-" + std::to_string(i)));
        ASSERT_TRUE(passes(host_, guest_, "down-" + std::to_string(i)));
    }
    EXPECT_EQ(moves(), 0u);
    std::string error;
    ASSERT_TRUE(router_.rebind(error)) << error;

    // Up: the guest's first datagram from the new port reaches the host.
    const std::vector<uint8_t> up = envelope(2, "first up after the switch");
    guest_.send(up);
    ASSERT_TRUE(pump_until({&host_, &guest_}, [&] { return host_.has(up); })) << relay_.log();
    EXPECT_EQ(host_.udp_in.back(), up);
    const size_t at_old_port = router_.outbound()[0].received;
    // Down: the host's first datagram after that reaches the guest through
    // the new port; the old one gets nothing more.
    const std::vector<uint8_t> down = envelope(1, "first down after the switch");
    host_.send(down);
    ASSERT_TRUE(pump_until({&host_, &guest_}, [&] { return guest_.has(down); })) << relay_.log();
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
    EXPECT_EQ(scrape(relay_.metrics_port(), "zeq_relay_migrations_total"), 1);
}

// A session id alone proves nothing: it travels in the clear. From another
// address, a datagram moves the session only with the right id AND a valid
// envelope from the session's own slot; the others deliver nothing.
TEST_F(RelayRebindingTest, ForgedDatagramsFromElsewhereDeliverNothingAndMoveNothing) {
    ASSERT_TRUE(passes(guest_, host_, "hello"));
    std::vector<uint8_t> session = guest_session();
    ASSERT_EQ(session.size(), kSessionIdBytes);
    std::vector<uint8_t> wrong_session = session;
    wrong_session[0] ^= 0x01;
    const std::vector<uint8_t> undecodable = {0xff, 0xff, 0xff};
    struct Case {
        const char* name;
        std::vector<uint8_t> session;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        {"wrong session id", wrong_session, envelope(2, "forged: wrong id")},
        {"the host's slot", session, envelope(1, "forged: the host's slot")},
        {"a slot off the roster", session, envelope(3, "forged: slot 3")},
        {"no valid envelope", session, undecodable},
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
    EXPECT_EQ(scrape(relay_.metrics_port(), "zeq_relay_migrations_total"), 0);
}

// Moves are at least a second apart: a second switch right after the first
// is not followed (the datagram from the newest port is dropped and the
// answers still go to the port of the first move) until the second is over.
TEST_F(RelayRebindingTest, ASessionMovesAtMostOnceASecond) {
    ASSERT_TRUE(passes(guest_, host_, "hello"));
    std::string error;
    ASSERT_TRUE(router_.rebind(error)) << error;
    const auto first_move_sent = Clock::now();
    ASSERT_TRUE(passes(guest_, host_, "first move"));

    ASSERT_TRUE(router_.rebind(error)) << error;
    const std::vector<uint8_t> too_soon = envelope(2, "too soon");
    const size_t forwarded = router_.forwarded();
    guest_.send(too_soon);
    ASSERT_TRUE(router_forwarded(forwarded + 1));
    // The host's answer travels behind the early datagram on the relay's
    // socket, so it tells where the session was after it.
    const std::vector<uint8_t> answer = envelope(1, "answer");
    host_.send(answer);
    ASSERT_TRUE(pump_until({&host_, &guest_}, [&] {
        const auto ports = router_.outbound();
        return ports[1].received + ports[2].received == 1;
    })) << relay_.log();
    if (Clock::now() - first_move_sent >= std::chrono::milliseconds(1000)) {
        GTEST_SKIP() << "the machine took longer than the move interval between two datagrams";
    }
    EXPECT_FALSE(host_.has(too_soon));
    EXPECT_EQ(router_.outbound()[1].received, 1u);
    EXPECT_EQ(router_.outbound()[2].received, 0u);
    EXPECT_EQ(moves(), 1u) << relay_.log();

    // Once the second is over, the next datagram from the newest port moves
    // the session there. The guest keeps sending until one arrives.
    std::vector<std::vector<uint8_t>> late;
    auto next_send = Clock::now();
    ASSERT_TRUE(pump_until({&host_, &guest_}, [&] {
        if (std::any_of(late.begin(), late.end(), [&](const auto& bytes) { return host_.has(bytes); })) {
            return true;
        }
        if (Clock::now() >= next_send) {
            late.push_back(envelope(2, "late " + std::to_string(late.size())));
            guest_.send(late.back());
            next_send = Clock::now() + std::chrono::milliseconds(50);
        }
        return false;
    })) << relay_.log();
    EXPECT_GE(Clock::now() - first_move_sent, std::chrono::milliseconds(1000));
    EXPECT_FALSE(host_.has(too_soon));
    ASSERT_TRUE(passes(host_, guest_, "answer from the newest port"));
    EXPECT_EQ(router_.outbound()[1].received, 1u);
    EXPECT_EQ(router_.outbound()[2].received, 1u);
    EXPECT_EQ(moves(), 2u) << relay_.log();
    EXPECT_EQ(scrape(relay_.metrics_port(), "zeq_relay_migrations_total"), 2);
}

}  // namespace
}  // namespace zeq::relay::testing
