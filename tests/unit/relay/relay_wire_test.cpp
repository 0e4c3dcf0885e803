// The relay's side of the wire formats, checked against the library's own
// client-side readers and writers: what the relay writes, the transports
// must read, and what the transports write, the relay must read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/tcp_handshake.h"
#include "network/udp_datagram.h"
#include "relay/frame_cutter.h"
#include "relay/handshake_json.h"
#include "relay/token_check.h"
#include "relay/udp_wire.h"
#include "relay_token/relay_token.h"

namespace zeq::relay {
namespace {

namespace net = zeq::network;

// Three players on slots 1, 2 and 5, so a missing or shifted entry shows up. For this roster the
// acknowledgement tests expect both transports to report host slot 1.
const std::vector<RelayRosterEntry> kRoster = {{"ann", 1}, {"bea", 2}, {"cid", 5}};

// Converts the relay's roster entries to the transport's slot assignments in the same order, so a
// roster read back by a transport can be compared whole with EXPECT_EQ.
std::vector<net::SlotAssignment> as_assignments(const std::vector<RelayRosterEntry>& roster) {
    std::vector<net::SlotAssignment> out;
    for (const RelayRosterEntry& entry : roster) {
        out.push_back({entry.player_id, entry.slot});
    }
    return out;
}

// Copies the characters of a string into a byte vector, the form the transport's TCP
// acknowledgement reader takes.
std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(RelayTcpHandshake, ReadsTheTransportsRequest) {
    std::string json;
    std::string error;
    // The request comes from the transport's own writer, so the relay's reader is checked against
    // exactly what a client sends.
    ASSERT_TRUE(net::build_tcp_handshake("zeq1.abc.def", json, error)) << error;
    std::string token;
    std::string reason;
    // read_handshake_request takes a byte pointer and a length, so the JSON text is passed as raw
    // bytes with no terminator.
    ASSERT_TRUE(read_handshake_request(reinterpret_cast<const uint8_t*>(json.data()), json.size(), token, reason))
        << reason;
    EXPECT_EQ(token, "zeq1.abc.def");
}

// Each case pairs a request with the exact reason text the relay must give. A missing version
// counts as an unsupported version. A scalar supportedEnvelopeVersions is refused like a list
// without 1. A numeric token is treated like an empty one.
TEST(RelayTcpHandshake, RefusesOtherRequests) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{", "handshake is not JSON"},
        {R"({"type":"hello","version":1,"token":"t","supportedEnvelopeVersions":[1]})",
         "handshake type or version is not supported"},
        {R"({"type":"reliable_handshake","version":2,"token":"t","supportedEnvelopeVersions":[1]})",
         "handshake type or version is not supported"},
        {R"({"type":"reliable_handshake","token":"t","supportedEnvelopeVersions":[1]})",
         "handshake type or version is not supported"},
        {R"({"type":"reliable_handshake","version":1,"token":"t","supportedEnvelopeVersions":[2]})",
         "envelope version 1 is not offered"},
        {R"({"type":"reliable_handshake","version":1,"token":"t","supportedEnvelopeVersions":1})",
         "envelope version 1 is not offered"},
        {R"({"type":"reliable_handshake","version":1,"token":"","supportedEnvelopeVersions":[1]})",
         "handshake carries no token"},
        {R"({"type":"reliable_handshake","version":1,"token":7,"supportedEnvelopeVersions":[1]})",
         "handshake carries no token"},
    };
    for (const auto& c : cases) {
        // The token starts out non-empty, so the check below shows that a refused request clears
        // the output token and does not leave old content in it.
        std::string token = "stale";
        std::string reason;
        EXPECT_FALSE(
            read_handshake_request(reinterpret_cast<const uint8_t*>(c.first.data()), c.first.size(), token, reason))
            << c.first;
        EXPECT_EQ(reason, c.second) << c.first;
        EXPECT_TRUE(token.empty());
    }
}

TEST(RelayTcpHandshake, TheTransportAcceptsTheAckAndRefusesTheRejection) {
    std::string json;
    // The first argument is the joining player's slot; the transport reads it back as player_slot.
    ASSERT_TRUE(build_handshake_ack(5, kRoster, json));
    net::TcpAcknowledgement ack;
    std::string error;
    ASSERT_TRUE(net::read_tcp_acknowledgement(bytes(json), ack, error)) << error << "\n" << json;
    EXPECT_EQ(ack.selected_version, 1);
    EXPECT_EQ(ack.player_slot, 5);
    EXPECT_EQ(ack.host_slot, 1);
    EXPECT_EQ(ack.roster, as_assignments(kRoster));

    // json, ack and error are reused here. Whatever reason the rejection carries, the transport's
    // reader fails with its own fixed error text.
    ASSERT_TRUE(build_handshake_rejection("relay token has expired", json));
    EXPECT_FALSE(net::read_tcp_acknowledgement(bytes(json), ack, error));
    EXPECT_EQ(error, "TCP transport authentication was rejected");
}

TEST(RelayUdpWire, ReadsTheTransportsAuthenticationRequest) {
    // Version 0 means no version was requested: the relay then reads has_version as false and
    // version as 0, while 1 and 7 come back as given.
    for (uint8_t version : {0, 1, 7}) {
        std::vector<uint8_t> request;
        std::string error;
        ASSERT_TRUE(net::build_udp_auth_request("tok-en", version, request, error)) << error;
        UdpAuthRequest read;
        ASSERT_TRUE(parse_udp_auth_request(request.data(), request.size(), read));
        EXPECT_EQ(read.token, "tok-en");
        EXPECT_EQ(read.has_version, version != 0);
        EXPECT_EQ(read.version, version);
    }
}

TEST(RelayUdpWire, RefusesMalformedAuthenticationRequests) {
    // Going by these cases, the layout is four magic bytes, a wire version, a kind byte (1 for
    // authentication, 3 for data), then two bytes of token length, high byte first, ahead of the
    // token. So "0, 3" promises three token bytes where only two follow.
    const std::vector<std::vector<uint8_t>> cases = {
        {'Z', 'E', 'Q', 'U', 1, 1, 0},                // length cut short
        {'Z', 'E', 'Q', 'U', 1, 1, 0, 0},             // empty token
        {'Z', 'E', 'Q', 'U', 1, 1, 0, 3, 'a', 'b'},   // token cut short
        {'Z', 'E', 'Q', 'U', 1, 1, 0, 1, 'a', 1, 1},  // two bytes after the token
        {'Z', 'E', 'Q', 'U', 2, 1, 0, 1, 'a'},        // wire version 2
        {'Z', 'E', 'Q', 'U', 1, 3, 0, 1, 'a'},        // a data datagram
        {'Z', 'E', 'Q', 'X', 1, 1, 0, 1, 'a'},        // another magic
    };
    for (const std::vector<uint8_t>& datagram : cases) {
        UdpAuthRequest read;
        EXPECT_FALSE(parse_udp_auth_request(datagram.data(), datagram.size(), read));
    }
}

TEST(RelayUdpWire, TheTransportReadsTheAcknowledgement) {
    UdpAuthReply reply;
    // The session bytes 0xa0, 0xa1 and so on differ at every position, so an offset or ordering
    // mistake in the acknowledgement would fail the comparison below.
    for (size_t i = 0; i < reply.session.size(); ++i) {
        reply.session[i] = static_cast<uint8_t>(0xa0 + i);
    }
    reply.payload_limit = 1400;
    reply.with_slots = true;
    reply.version = 1;
    reply.player_slot = 2;
    reply.roster = kRoster;
    const std::vector<uint8_t> datagram = build_udp_auth_ack(reply);
    // udp_auth_ack_size must predict the built length exactly; the roster size test further down
    // depends on that prediction.
    EXPECT_EQ(datagram.size(), udp_auth_ack_size(kRoster));

    net::UdpAuthAcknowledgement ack;
    std::string error;
    // The fourth argument is the version the client asked for; the acknowledgement's
    // selected_version must match it.
    ASSERT_TRUE(net::read_udp_auth_acknowledgement(datagram.data(), datagram.size(), 1, ack, error)) << error;
    EXPECT_EQ(ack.session_id, std::vector<uint8_t>(reply.session.begin(), reply.session.end()));
    EXPECT_EQ(ack.payload_limit, 1400u);
    EXPECT_EQ(ack.selected_version, 1);
    EXPECT_EQ(ack.player_slot, 2);
    EXPECT_EQ(ack.host_slot, 1);
    EXPECT_EQ(ack.roster, as_assignments(kRoster));

    // Without a requested version the acknowledgement carries no slots.
    reply.with_slots = false;
    const std::vector<uint8_t> bare = build_udp_auth_ack(reply);
    ASSERT_TRUE(net::read_udp_auth_acknowledgement(bare.data(), bare.size(), 0, ack, error)) << error;
    EXPECT_EQ(ack.payload_limit, 1400u);
    EXPECT_TRUE(ack.roster.empty());
}

TEST(RelayUdpWire, ReadsDataDatagramsOfItsSessionLength) {
    // parse_udp_data takes only session ids of kSessionIdBytes. It reports through offset where
    // the payload starts inside the datagram.
    const std::vector<uint8_t> session(kSessionIdBytes, 0x42);
    const std::vector<uint8_t> payload = {1, 2, 3};
    const std::vector<uint8_t> datagram = net::build_udp_data_datagram(session, payload.data(), payload.size());
    SessionId read{};
    size_t offset = 0;
    ASSERT_TRUE(parse_udp_data(datagram.data(), datagram.size(), read, offset));
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.end()), session);
    // The bytes from offset to the end must be exactly the payload {1, 2, 3}.
    EXPECT_EQ(std::vector<uint8_t>(datagram.begin() + static_cast<std::ptrdiff_t>(offset), datagram.end()), payload);

    // A data datagram with no payload bytes is refused.
    const std::vector<uint8_t> empty = net::build_udp_data_datagram(session, payload.data(), 0);
    EXPECT_FALSE(parse_udp_data(empty.data(), empty.size(), read, offset));
    const std::vector<uint8_t> short_session(8, 0x42);
    // The transport's builder takes a session id of any length, so the relay's parser is what
    // holds to its own length.
    const std::vector<uint8_t> foreign = net::build_udp_data_datagram(short_session, payload.data(), payload.size());
    EXPECT_FALSE(parse_udp_data(foreign.data(), foreign.size(), read, offset));
}

TEST(RelayTokenCheck, TheRosterMustFitOneDatagramAcknowledgement) {
    // 64 players whose ids make the acknowledgement exactly as long as the
    // client's buffer; one byte more and the relay refuses the room.
    const std::string secret = "a-secret-for-the-size-test-012345";
    RelayTokenClaims claims;
    claims.room_id = "big";
    claims.expires_at_unix_ms = 1900000000000ull;
    // Ids are "player-N-" padded with 'x' to 29 bytes for slots 1 to 24 and to 28 bytes for slots
    // 25 to 64. That gives 24 × 29 + 40 × 28 = 1816 id bytes, the amount that makes the
    // acknowledgement exactly kUdpAckMaxBytes.
    for (uint8_t slot = 1; slot <= 64; ++slot) {
        std::string id = "player-" + std::to_string(slot) + "-";
        id.resize(slot <= 24 ? 29 : 28, 'x');
        claims.roster.push_back({id, slot});
    }
    // The admitted player is the last one, slot 64, which matches reply.player_slot below.
    claims.player_id = claims.roster[63].player_id;
    ASSERT_EQ(udp_auth_ack_size(claims.roster), kUdpAckMaxBytes);

    std::string token;
    std::string error;
    ASSERT_TRUE(mint_relay_token(claims, secret, token, error)) << error;
    RelayTokenClaims admitted;
    // The check time 1800000000000 ms lies before expires_at_unix_ms, so expiry cannot decide any
    // of the admissions in this test.
    ASSERT_TRUE(admit_relay_token(token, secret, 1800000000000ull, admitted, error)) << error;

    UdpAuthReply reply;
    reply.session.fill(1);
    reply.with_slots = true;
    reply.version = 1;
    reply.player_slot = 64;
    reply.roster = admitted.roster;
    const std::vector<uint8_t> datagram = build_udp_auth_ack(reply);
    net::UdpAuthAcknowledgement ack;
    // A roster of exactly the maximum size still reads back in full through the transport, all 64
    // entries.
    ASSERT_TRUE(net::read_udp_auth_acknowledgement(datagram.data(), datagram.size(), 1, ack, error)) << error;
    EXPECT_EQ(ack.roster.size(), 64u);

    // One more byte in the first id makes the acknowledgement one byte over kUdpAckMaxBytes. The
    // token is re-minted so the signature stays valid.
    claims.roster[0].player_id.push_back('x');
    ASSERT_TRUE(mint_relay_token(claims, secret, token, error)) << error;
    EXPECT_FALSE(admit_relay_token(token, secret, 1800000000000ull, admitted, error));
    EXPECT_EQ(error, "roster is too large for a datagram acknowledgement");
    // The verdicts of the token itself come through unchanged.
    EXPECT_FALSE(admit_relay_token(token, secret + "x", 1800000000000ull, admitted, error));
    // This token's roster is also too large, yet the signature verdict is the one reported.
    EXPECT_EQ(error, "relay token signature is invalid");
}

TEST(RelayFrames, CutsWholeFramesAndRefusesBadLengthsEarly) {
    std::vector<uint8_t> buffer;
    const std::vector<uint8_t> first = {'a', 'b', 'c'};
    const std::vector<uint8_t> second(8, 'z');
    append_frame(buffer, first.data(), first.size());
    append_frame(buffer, second.data(), second.size());
    size_t at = 0;
    size_t size = 0;
    // append_frame writes a four-byte length ahead of each body. The first frame's body therefore
    // sits at offsets 4 to 6.
    ASSERT_EQ(cut_frame(buffer, 0, 8, at, size), FrameCut::frame);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 4, buffer.begin() + 7), first);
    EXPECT_EQ(at, 4u);
    EXPECT_EQ(size, 3u);
    // The second frame starts at 7: its length is at offsets 7 to 10 and its eight bytes of body
    // at 11 to 18, equal to the limit of 8 and still accepted.
    ASSERT_EQ(cut_frame(buffer, at + size, 8, at, size), FrameCut::frame);  // exactly the limit
    EXPECT_EQ(size, 8u);
    // Offset 19 is the end of the buffer, so no further frame can be cut yet.
    EXPECT_EQ(cut_frame(buffer, at + size, 8, at, size), FrameCut::need_more);
    EXPECT_EQ(cut_frame(buffer, 7, 7, at, size), FrameCut::bad_length);  // 8 is above 7

    std::vector<uint8_t> partial = {0, 0, 0};
    // Three bytes are not yet a whole length prefix.
    EXPECT_EQ(cut_frame(partial, 0, 8, at, size), FrameCut::need_more);
    partial.push_back(5);
    // The length {0, 0, 0, 5} reads as 5, high byte first, but none of the five body bytes is
    // there.
    EXPECT_EQ(cut_frame(partial, 0, 8, at, size), FrameCut::need_more);  // body not there yet
    const std::vector<uint8_t> zero = {0, 0, 0, 0};
    // A frame of length zero is refused as a bad length, not returned as an empty frame.
    EXPECT_EQ(cut_frame(zero, 0, 8, at, size), FrameCut::bad_length);
    const std::vector<uint8_t> huge = {0xff, 0xff, 0xff, 0xff};  // refused before any body
    // This length reads as 4294967295, far above the limit of 8.
    EXPECT_EQ(cut_frame(huge, 0, 8, at, size), FrameCut::bad_length);
}

}  // namespace
}  // namespace zeq::relay
