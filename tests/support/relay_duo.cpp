/*
 * Implements the two-player relay fixture. SetUp starts the relay with a metrics listener and the
 * rebinding forwarder in front of it. It seats the host on the relay's UDP port directly and the
 * guest through the forwarder, keeping the guest's last forwarded datagram as its authentication
 * request. Players build numbered packets with next_packet and send them with send; arrivals are
 * found in udp_in after pump, which polls both transports. Tokens are minted once per player id
 * and cached in tokens_, so the TCP and UDP endpoints of one player carry the same token.
 */
#include "relay_duo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "network/data_plane_envelope.h"
#include "network/peer_packet_header.h"
#include "network/udp_datagram.h"
#include "relay_token/relay_token.h"

namespace zeq::relay::testing {
namespace {

namespace net = zeq::network;

// Used both to start the relay and to mint tokens, so the tokens match the running relay.
const std::string kSecret = "duo-test-secret-0123456789abcdef";
// The room's roster of ids and slots; join looks a player's slot up here.
const std::vector<RelayRosterEntry> kDuo = {{"d1", 1}, {"d2", 2}};
// Put into the header of every peer packet built here.
constexpr uint64_t kSessionNonce = 0x5EED5EED5EED5EEDull;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

std::vector<uint8_t> p2p_envelope(uint8_t source, const std::vector<uint8_t>& payload) {
    net::DataPlaneEnvelope record;
    record.message_kind = net::kMessageKindP2p;
    record.p2p_metadata = net::kP2pMetadataKtpv;
    record.route_kind = net::kRouteBroadcast;
    record.source_slot = source;
    record.payload = payload;
    std::vector<uint8_t> bytes;
    std::string error;
    // A failed encoding is reported as a test failure, and the bytes are still returned.
    EXPECT_TRUE(net::encode_envelope(record, bytes, error)) << error;
    return bytes;
}

std::vector<uint8_t> peer_packet_envelope(uint8_t source, uint32_t sequence, const std::string& text) {
    net::PeerPacketHeader header;
    header.kind = net::kPeerPacketData;
    header.transfer_mode = net::kTransferUnreliable;
    header.sequence = sequence;
    header.message_id = sequence;
    // total_length is the text's size, because the whole text travels in this one packet.
    header.total_length = static_cast<uint32_t>(text.size());
    header.session_nonce = kSessionNonce;
    return p2p_envelope(source,
                        net::build_peer_packet(header, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::vector<uint8_t> DuoPlayer::next_packet(const std::string& text) {
    // Incremented before use, so the first packet carries 1 and a player's numbers never repeat.
    ++last_sequence;
    if (packets == DuoPackets::plain) {
        // The number goes into the text, so the third packet with text "hi" becomes "#3 hi", and
        // two packets with equal text stay distinct for has().
        const std::string numbered = "#" + std::to_string(last_sequence) + " " + text;
        return p2p_envelope(slot, std::vector<uint8_t>(numbered.begin(), numbered.end()));
    }
    return peer_packet_envelope(slot, last_sequence, text);
}

std::string duo_packets_name(const ::testing::TestParamInfo<DuoPackets>& info) {
    return info.param == DuoPackets::plain ? "PlainEnvelopes" : "PeerPackets";
}

void DuoPlayer::pump() {
    Frames ignored;
    std::string error;
    // Only connected transports are polled; TCP frames are read and dropped, while UDP ones pile
    // up in udp_in for has().
    if (tcp.state() == net::TransportState::connected) {
        EXPECT_TRUE(tcp.poll(ignored, error)) << id << ": " << error;
    }
    if (udp.state() == net::TransportState::connected) {
        EXPECT_TRUE(udp.poll(udp_in, error)) << id << ": " << error;
    }
}

void DuoPlayer::send(const std::vector<uint8_t>& bytes) {
    std::string error;
    EXPECT_EQ(udp.send(bytes, error), net::SendStatus::ok) << id << ": " << error;
    // udp.send only queues the bytes, so pump runs at once to write them out.
    pump();  // writes it
}

bool DuoPlayer::has(const std::vector<uint8_t>& bytes) const {
    // Compares whole datagrams byte for byte; any earlier arrival equal to `bytes` counts.
    return std::find(udp_in.begin(), udp_in.end(), bytes) != udp_in.end();
}

// Non-blocking, so received_anything can peek without waiting.
Stranger::Stranger() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}

Stranger::~Stranger() {
    if (fd >= 0) {
        ::close(fd);
    }
}

void Stranger::send_to_relay(uint16_t port, const std::vector<uint8_t>& datagram) const {
    const sockaddr_in address = loopback(port);
    EXPECT_EQ(
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address),
        static_cast<ssize_t>(datagram.size()));
}

bool Stranger::received_anything() const {
    char byte = 0;
    // MSG_PEEK leaves the datagram queued; with nothing waiting, the non-blocking recv fails and
    // this gives false.
    return ::recv(fd, &byte, 1, MSG_PEEK) >= 0;
}

double scrape(uint16_t port, const std::string& series) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    std::string answer;
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Sends one request, then reads until the server closes, a read fails or no data arrives
    // within kDuoDeadlineMs.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        pollfd ready{fd, POLLIN, 0};
        while (::poll(&ready, 1, kDuoDeadlineMs) == 1) {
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
    // The series must start a line and be followed by a space, so a name that is only a prefix of
    // another does not match; for series "x", a line "x 3" gives 3.0.
    const size_t at = answer.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::atof(answer.c_str() + at + series.size() + 2);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    // Resumes after the whole match, so overlapping hits are not counted: "aaa" holds one "aa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

void RelayDuoTest::SetUp() {
    std::string error;
    // Port 0 lets the metrics listener take any free port, read later through metrics_port.
    ASSERT_TRUE(relay_.start(kSecret, {"--metrics-listen", "127.0.0.1:0"}, kDuoDeadlineMs, error)) << error;
    ASSERT_TRUE(router_.start(relay_.udp_port(), error)) << error;
    join(host_, "d1", relay_.udp_port());
    join(guest_, "d2", router_.port());
    // The last datagram the router forwarded so far is taken as the guest's auth request, and the
    // assert checks its type.
    guest_auth_request_ = router_.last_forwarded();
    ASSERT_TRUE(
        net::is_udp_datagram_of_type(guest_auth_request_.data(), guest_auth_request_.size(), net::kUdpAuthRequest));
}

void RelayDuoTest::TearDown() {
    if (relay_.running()) {
        int exit_code = -1;
        // A clean stop must end with exit code 0; the relay's log is printed on failure.
        EXPECT_TRUE(relay_.stop(kDuoDeadlineMs, exit_code));
        EXPECT_EQ(exit_code, 0) << relay_.log();
    }
}

void RelayDuoTest::join(DuoPlayer& player, const std::string& id, uint16_t udp_port) {
    player.id = id;
    player.slot = roster_slot_of(kDuo, id);
    std::string error;
    ASSERT_TRUE(player.tcp.connect(tcp_endpoint(id), nullptr, error)) << id << ": " << error;
    ASSERT_TRUE(player.udp.connect(udp_endpoint(id, udp_port), nullptr, error)) << id << ": " << error;
}

net::TransportEndpoint RelayDuoTest::tcp_endpoint(const std::string& id) {
    net::TransportEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = relay_.tcp_port();
    const auto known = tokens_.find(id);
    if (known != tokens_.end()) {
        endpoint.token = known->second;
        return endpoint;
    }
    RelayTokenClaims claims;
    claims.room_id = "duo";
    claims.player_id = id;
    claims.roster = kDuo;
    // Tokens expire 600000 ms, ten minutes, after they are minted.
    claims.expires_at_unix_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        600000);
    std::string error;
    EXPECT_TRUE(mint_relay_token(claims, kSecret, endpoint.token, error)) << error;
    // Cached so later endpoints for this player reuse the token instead of minting a new one.
    tokens_[id] = endpoint.token;
    return endpoint;
}

net::TransportEndpoint RelayDuoTest::udp_endpoint(const std::string& id, uint16_t udp_port) {
    net::TransportEndpoint endpoint = tcp_endpoint(id);
    endpoint.port = udp_port;
    // The UDP endpoint differs from the TCP one only in its port and the unreliable channel's
    // limits: 1200-byte payloads and envelope version 1.
    endpoint.payload_max_bytes = 1200;
    endpoint.envelope_version = 1;
    return endpoint;
}

::testing::AssertionResult RelayDuoTest::passes(DuoPlayer& from, DuoPlayer& to, const std::string& text) {
    const std::vector<uint8_t> bytes = from.next_packet(text);
    from.send(bytes);
    // Pumps both players until these exact bytes are in `to`'s inbox; on timeout the relay's log
    // goes into the failure message.
    if (!pump_both_until([&] { return to.has(bytes); })) {
        return ::testing::AssertionFailure() << "\"" << text << "\" from " << from.id << " did not arrive; log:\n"
                                             << relay_.log();
    }
    return ::testing::AssertionSuccess();
}

bool RelayDuoTest::pump_both_until(const std::function<bool()>& done, int timeout_ms) {
    return pump_until({&host_, &guest_}, done, timeout_ms);
}

bool RelayDuoTest::router_forwarded(size_t count) {
    return pump_both_until([&] { return router_.forwarded() >= count; });
}

std::vector<uint8_t> RelayDuoTest::guest_session() const {
    const std::vector<uint8_t> seen = router_.last_forwarded();
    // Only a data datagram long enough to hold a session id yields one; anything else gives an
    // empty vector.
    if (!net::is_udp_datagram_of_type(seen.data(), seen.size(), net::kUdpData) ||
        seen.size() < net::kUdpDataPrefixBytes + kDuoSessionIdBytes) {
        return {};
    }
    // The session id is the 16 bytes right after the data datagram's prefix.
    return {seen.begin() + net::kUdpDataPrefixBytes, seen.begin() + net::kUdpDataPrefixBytes + kDuoSessionIdBytes};
}

std::vector<uint8_t> RelayDuoTest::guest_datagram(const std::vector<uint8_t>& payload) const {
    return net::build_udp_data_datagram(guest_session(), payload.data(), payload.size());
}

// Counts log lines for the guest's session moving via UDP in room duo, slot 2.
size_t RelayDuoTest::moves() const { return count_of(relay_.log(), "moved room=duo player=d2 slot=2 via=udp"); }

}  // namespace zeq::relay::testing
