// Flow control in the real zeq-relay: a reader that keeps up, only more
// slowly than its sender writes, slows the sender down instead of being
// dropped for overflowing its queue.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "network/data_plane_envelope.h"
#include "network/tcp_transport.h"
#include "relay_process_support.h"
#include "relay_token/relay_token.h"

namespace zeq::relay::testing {
namespace {

namespace net = zeq::network;
using Clock = std::chrono::steady_clock;

constexpr int kDeadlineMs = 10000;
const std::string kSecret = "flow-control-secret-0123456789abcdef";
const std::vector<RelayRosterEntry> kDuo = {{"d1", 1}, {"d2", 2}};

bool connect(const RelayProcess& relay, const std::string& player, net::TcpTransport& transport, std::string& error) {
    RelayTokenClaims claims;
    claims.room_id = "duo";
    claims.player_id = player;
    claims.roster = kDuo;
    claims.expires_at_unix_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count()) +
                                600000;
    net::TransportEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = relay.tcp_port();
    return mint_relay_token(claims, kSecret, endpoint.token, error) && transport.connect(endpoint, nullptr, error);
}

// Frame `index` of the stream: its number in the first bytes, so that order shows.
std::vector<uint8_t> numbered_frame(uint32_t index, size_t payload_bytes) {
    net::DataPlaneEnvelope record;
    record.message_kind = net::kMessageKindP2p;
    record.p2p_metadata = net::kP2pMetadataKtpv;
    record.route_kind = net::kRouteDirect;
    record.source_slot = 1;
    record.target_slot = 2;
    record.payload.assign(payload_bytes, static_cast<uint8_t>(index));
    for (int shift = 0; shift < 4; ++shift) {
        record.payload[static_cast<size_t>(shift)] = static_cast<uint8_t>(index >> (8 * shift));
    }
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(net::encode_envelope(record, bytes, error)) << error;
    return bytes;
}

TEST(RelayFlowControlTest, AReaderSlowerThanItsSenderSlowsTheSenderInsteadOfBeingDropped) {
    RelayProcess relay;
    std::string error;
    // A queue limit far below what is sent, and far more sent than the
    // kernel's loopback buffers hold: without flow control the reader's
    // queue overflows while it is not reading.
    ASSERT_TRUE(relay.start(kSecret, {"--tcp-queue-max-bytes", "200000"}, kDeadlineMs, error)) << error;
    net::TcpTransport sender;
    net::TcpTransport reader;
    ASSERT_TRUE(connect(relay, "d1", sender, error)) << error;
    ASSERT_TRUE(connect(relay, "d2", reader, error)) << error;

    constexpr uint32_t kFrames = 800;
    constexpr size_t kPayloadBytes = 30000;  // 24 MB in all
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t index = 0; index < kFrames; ++index) {
        sent.push_back(numbered_frame(index, kPayloadBytes));
        ASSERT_EQ(sender.send(sent.back(), error), net::SendStatus::ok) << error;
    }
    std::vector<std::vector<uint8_t>> received;
    std::vector<std::vector<uint8_t>> ignored;
    // First the reader does not read at all for a while; then it catches up.
    const auto pause_end = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < pause_end) {
        ASSERT_TRUE(sender.poll(ignored, error)) << error;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (received.size() < kFrames && Clock::now() < deadline) {
        ASSERT_TRUE(sender.poll(ignored, error)) << error;
        ASSERT_TRUE(reader.poll(received, error)) << error << "; log:\n" << relay.log();
    }
    ASSERT_EQ(received.size(), kFrames) << relay.log();
    EXPECT_TRUE(received == sent) << "frames arrived changed or out of order";
    EXPECT_EQ(relay.log().find("send queue overflow"), std::string::npos) << relay.log();
    EXPECT_EQ(reader.state(), net::TransportState::connected);
    int exit_code = -1;
    EXPECT_TRUE(relay.stop(kDeadlineMs, exit_code));
}

}  // namespace
}  // namespace zeq::relay::testing
