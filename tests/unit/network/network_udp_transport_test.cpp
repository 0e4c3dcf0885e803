/*
 * Unit tests for the UDP transport, run against a local UdpTestServer that plays the server's side
 * of each exchange. Connecting sends an authentication request and reads the server's
 * acknowledgement. From it the transport takes a session id and a payload limit, plus slot
 * metadata and a roster when an envelope version was asked for; the table test walks the ways that
 * acknowledgement can be malformed and the error each one yields. Once connected, send queues a
 * datagram and poll writes the queue and reads incoming datagrams into a Frames list, dropping any
 * that fail to validate.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/udp_datagram.h"
#include "network/udp_transport.h"
#include "network_test_server.h"

namespace zeq::network {
namespace {

using test::Bytes;
using test::ByteWriter;
using test::Frames;
using test::UdpTestServer;

// The part of an acknowledgement before the version byte.
ByteWriter ack_prefix(const std::string& session_id = "S1", uint32_t limit = 1400) {
    // Layout: the magic text, the wire version (1), the message type (2 for an acknowledgement), a
    // u16 session id length with the id, the u32 payload limit, then eight zero bytes that end the
    // fixed part.
    ByteWriter ack;
    ack.text("ZEQU").u8(1).u8(2).u16(static_cast<uint16_t>(session_id.size())).text(session_id);
    ack.u32(limit).fill(8, 0);
    return ack;
}

// A connected transport (session "S1", payload limit 100) and the server's end.
class UdpSession : public ::testing::Test {
protected:
    // The fixture offers 100 while its acknowledgement offers 5000, and the lesser of the two is
    // negotiated, so 100 is the session's limit.
    static constexpr uint32_t kLimit = 100;
    // Session id, negotiated limit and the 1024 spare bytes of the read buffer.
    static constexpr size_t kReadBuffer = 2 + kLimit + 1024;

    // A fatal assertion here stops the test body from running, so every datagram test starts from
    // a connected session.
    void SetUp() override {
        ASSERT_TRUE(server.bound());
        TransportEndpoint endpoint = server.endpoint();
        endpoint.payload_max_bytes = kLimit;
        // The acknowledgement carries session id "S1", which every later data datagram must repeat
        // to be accepted.
        const test::ConnectResult result = test::connect_udp(server, transport, test::udp_ack("S1", 5000), endpoint);
        ASSERT_TRUE(result.ok) << result.error;
        ASSERT_EQ(transport.state(), TransportState::connected);
    }

    // Polls until `marker` has arrived.
    test::PollResult poll_for(const Bytes& marker) {
        // frames keeps growing across polls, so this only looks at the newest frame; the marker is
        // always sent last, and once it shows up every datagram queued before it has been read.
        return test::poll_until(transport, frames, [&] { return !frames.empty() && frames.back() == marker; });
    }

    UdpTestServer server;
    UdpTransport transport;
    // Collects the payloads poll delivers, with the datagram header already removed.
    Frames frames;
};

// --- authentication ----------------------------------------------------------------

TEST(UdpTransportAuthentication, RequestCarriesTokenAndAskedVersion) {
    // Version 0 means no envelope version is asked for, which changes both the request's length
    // and what the acknowledgement must contain.
    for (const uint8_t version : {uint8_t{1}, uint8_t{0}}) {
        UdpTestServer server;
        ASSERT_TRUE(server.bound());
        UdpTransport transport;
        auto connecting = test::connect_in_background(transport, server.endpoint("tok-1", version));
        Bytes request;
        ASSERT_TRUE(server.receive(request));
        // The acknowledgement repeats the asked version, so the connection succeeds and the
        // request can be checked as it was sent.
        ASSERT_TRUE(server.reply(test::udp_ack("S1", 1400, version)));
        const test::ConnectResult result = connecting.get();
        ASSERT_TRUE(result.ok) << result.error;

        ByteWriter expected;
        // Request layout: magic, wire version 1, message type 1, the u16 token length (5 for
        // "tok-1") and the token.
        expected.text("ZEQU").u8(1).u8(1).u16(5).text("tok-1");
        // The version byte is only appended when a version was asked for, so a version 0 request
        // ends right after the token.
        if (version != 0) {
            expected.u8(version);
        }
        EXPECT_EQ(request, expected.bytes()) << int{version};
        EXPECT_EQ(transport.selected_envelope_version(), version);
    }
}

TEST(UdpTransportAuthentication, ReadsTheAcknowledgement) {
    // Two entries, each a slot byte, a u16 id length and the id: slot 1 "host" and slot 2 "me".
    auto roster = [](ByteWriter ack) { return ack.u8(1).u16(4).text("host").u8(2).u16(2).text("me"); };
    struct Case {
        const char* what;
        Bytes ack;
        std::string error;  // empty: connects
        // Cases that do not set this ask for version 1, so their acknowledgements must carry slot
        // metadata after the fixed part.
        uint8_t version = 1;
    } cases[] = {
        {"standard", test::udp_ack("S1", 1400), ""},
        {"eleven bytes", ByteWriter().text("ZEQU").u8(1).u8(2).u16(1).text("S").u16(0),
         "UDP transport authentication was rejected"},
        {"type 1",
         [] {
             Bytes ack = test::udp_ack("S1", 1400);
             // Bytes 0 to 3 are the magic, byte 4 the wire version and byte 5 the message type, so
             // these cases each corrupt one of those header fields.
             ack[5] = 1;
             return ack;
         }(),
         "UDP transport authentication was rejected"},
        {"type 3",
         [] {
             Bytes ack = test::udp_ack("S1", 1400);
             ack[5] = 3;
             return ack;
         }(),
         "UDP transport authentication was rejected"},
        {"wire version 2",
         [] {
             Bytes ack = test::udp_ack("S1", 1400);
             ack[4] = 2;
             return ack;
         }(),
         "UDP transport authentication was rejected"},
        {"other magic",
         [] {
             Bytes ack = test::udp_ack("S1", 1400);
             ack[3] = 'X';
             return ack;
         }(),
         "UDP transport authentication was rejected"},
        {"session id length 0", ack_prefix("").u8(1).u8(1).u8(1).u8(1),
         "UDP transport returned an invalid acknowledgement"},
        {"cut inside the fixed part", ByteWriter().text("ZEQU").u8(1).u8(2).u16(2).text("S1").u32(1400).fill(7, 0),
         "UDP transport returned an invalid acknowledgement"},
        {"no version byte", ack_prefix(), "UDP transport returned an invalid acknowledgement"},
        {"other version", roster(ack_prefix().u8(2).u8(2).u8(1).u8(2)),
         "UDP transport returned an invalid acknowledgement"},
        {"no roster count", ack_prefix().u8(1).u8(2).u8(1), "UDP slot metadata is truncated"},
        {"entry of two bytes", ack_prefix().u8(1).u8(1).u8(1).u8(2).u8(1).u16(1).text("h").u8(2).u8(0),
         "UDP roster is truncated"},
        {"count beyond the entries", ack_prefix().u8(1).u8(1).u8(1).u8(2).u8(1).u16(1).text("h"),
         "UDP roster is truncated"},
        {"id length 0", ack_prefix().u8(1).u8(1).u8(1).u8(1).u8(1).u16(0), "UDP roster id is truncated"},
        {"ends inside an id", ack_prefix().u8(1).u8(1).u8(1).u8(1).u8(1).u16(5).text("hos"),
         "UDP roster id is truncated"},
        {"one byte after the roster", roster(ack_prefix().u8(1).u8(2).u8(1).u8(2)).u8(0),
         "UDP slot metadata is invalid"},
        {"roster count 0", ack_prefix().u8(1).u8(1).u8(1).u8(0), "UDP slot metadata is invalid"},
        {"host slot 2", roster(ack_prefix().u8(1).u8(2).u8(2).u8(2)), "UDP slot metadata is invalid"},
        {"player not in roster", roster(ack_prefix().u8(1).u8(3).u8(1).u8(2)), "UDP slot metadata is invalid"},
        {"no version asked: trailing bytes ignored", ack_prefix().fill(40, 0x07), "", 0},
        {"no version asked: fixed part only", ack_prefix(), "", 0},
        {"no version asked: still too short", ByteWriter().text("ZEQU").u8(1).u8(2).u16(2).text("S1").u32(9).fill(7, 0),
         "UDP transport returned an invalid acknowledgement", 0},
        // Larger than any acknowledgement may be (2048 bytes).
        {"oversized acknowledgement", ack_prefix().fill(3000, 0), "UDP transport returned an invalid acknowledgement",
         0},
        {"oversized foreign answer", ByteWriter().text("HTTP").fill(3000, 0),
         "UDP transport authentication was rejected", 0},
    };
    // Each case gets a fresh server and transport, so a failed handshake cannot leak into the next
    // case.
    for (const Case& c : cases) {
        UdpTestServer server;
        ASSERT_TRUE(server.bound());
        UdpTransport transport;
        const test::ConnectResult result = test::connect_udp(server, transport, c.ack, server.endpoint("t", c.version));
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok) << c.what << ": " << result.error;
            EXPECT_EQ(transport.state(), TransportState::connected) << c.what;
            EXPECT_EQ(transport.selected_envelope_version(), c.version) << c.what;
            // Without an asked version the acknowledgement carries no slot metadata, so both slots
            // stay 0 and the roster stays empty, even when trailing bytes follow the fixed part.
            if (c.version == 0) {
                EXPECT_EQ(transport.player_slot(), 0) << c.what;
                EXPECT_EQ(transport.host_slot(), 0) << c.what;
                EXPECT_TRUE(transport.player_slots().empty()) << c.what;
            } else {
                // Every successful version 1 case uses the standard roster, with player slot 2,
                // host slot 1 and two entries.
                EXPECT_EQ(transport.player_slot(), 2) << c.what;
                EXPECT_EQ(transport.host_slot(), 1) << c.what;
                EXPECT_EQ(transport.player_slots(), (std::vector<SlotAssignment>{{"host", 1}, {"me", 2}})) << c.what;
            }
        } else {
            EXPECT_FALSE(result.ok) << c.what;
            EXPECT_EQ(result.error, c.error) << c.what;
            EXPECT_EQ(transport.state(), TransportState::failed) << c.what;
            // A rejected handshake must leave no partial roster behind.
            EXPECT_TRUE(transport.player_slots().empty()) << c.what;
        }
    }
}

TEST(UdpTransportAuthentication, PayloadLimitIsTheLesserOfBoth) {
    struct Case {
        uint32_t endpoint;
        uint32_t server;
        uint32_t expected;
    } cases[] = {{1200, 1400, 1200}, {0, 1400, 1400}, {1200, 900, 900}};
    for (const Case& c : cases) {
        UdpTestServer server;
        ASSERT_TRUE(server.bound());
        UdpTransport transport;
        TransportEndpoint endpoint = server.endpoint();
        endpoint.payload_max_bytes = c.endpoint;
        const test::ConnectResult result =
            test::connect_udp(server, transport, test::udp_ack("S1", c.server), endpoint);
        ASSERT_TRUE(result.ok) << result.error;
        // A payload may exceed the limit by 512 bytes, and not by one more.
        std::string error;
        // With a limit of 1200, a payload of 1712 bytes is accepted and one of 1713 is refused.
        EXPECT_EQ(transport.send(Bytes(c.expected + 512, 1), error), SendStatus::ok) << c.expected << ": " << error;
        EXPECT_EQ(transport.send(Bytes(c.expected + 513, 1), error), SendStatus::too_large) << c.expected;
        EXPECT_EQ(error, "UDP packet exceeds the negotiated limit");
        // An empty payload is refused with the same error as an oversized one.
        EXPECT_EQ(transport.send(Bytes(), error), SendStatus::too_large);
        EXPECT_EQ(error, "UDP packet exceeds the negotiated limit");
        // Refusing a payload is not fatal; the session stays connected.
        EXPECT_EQ(transport.state(), TransportState::connected);
    }
}

TEST(UdpTransportAuthentication, TokenMustFitItsLengthField) {
    std::vector<uint8_t> request;
    std::string error;
    ASSERT_TRUE(build_udp_auth_request(std::string(65535, 't'), 1, request, error)) << error;
    // Eight header bytes, the 65535-byte token, and the trailing version byte.
    ASSERT_EQ(request.size(), 8u + 65535u + 1u);
    // Bytes 6 and 7 are the token length field, at its largest value.
    EXPECT_EQ(request[6], 0xFF);
    EXPECT_EQ(request[7], 0xFF);
    EXPECT_EQ(request.back(), 1);

    UdpTestServer server;
    UdpTransport transport;
    // A token of 65536 bytes cannot fit the u16 length field, so connect fails before any exchange
    // and leaves the transport failed.
    EXPECT_FALSE(transport.connect(server.endpoint(std::string(65536, 't')), nullptr, error));
    EXPECT_EQ(error, "UDP transport token is too long");
    EXPECT_EQ(transport.state(), TransportState::failed);
}

// --- datagrams ----------------------------------------------------------------------

TEST_F(UdpSession, DataTravelsBothWaysTaggedWithTheSession) {
    std::string error;
    ASSERT_EQ(transport.send({'u', 'p'}, error), SendStatus::ok) << error;
    // send only queues the datagram; poll is what writes it, so the server can receive it only
    // after this call.
    ASSERT_TRUE(transport.poll(frames, error)) << error;
    Bytes datagram;
    ASSERT_TRUE(server.receive(datagram));
    // A data datagram is the header with type 3, followed by the session id and the payload.
    EXPECT_EQ(datagram, test::udp_data("S1", {'u', 'p'}));

    ASSERT_TRUE(server.reply(test::udp_data("S1", {'d', 'o', 'w', 'n'})));
    const test::PollResult polled = poll_for({'d', 'o', 'w', 'n'});
    ASSERT_TRUE(polled.done) << polled.error;
    EXPECT_EQ(frames, (Frames{{'d', 'o', 'w', 'n'}}));
}

TEST_F(UdpSession, ForeignDatagramsAreDroppedSilently) {
    // In order: empty, a cut-off length field, wrong magic, wire version 2, an acknowledgement, a
    // request, a session id that extends "S1", another session, an empty session id, an empty
    // payload, and a length of 2 with only one id byte present.
    const Bytes foreign[] = {
        {},
        ByteWriter().text("ZEQU").u8(1).u8(3).u8(0),
        ByteWriter().text("ZEQX").u8(1).u8(3).u16(2).text("S1").u8(1),
        ByteWriter().text("ZEQU").u8(2).u8(3).u16(2).text("S1").u8(1),
        ByteWriter().text("ZEQU").u8(1).u8(2).u16(2).text("S1").u8(1),
        ByteWriter().text("ZEQU").u8(1).u8(1).u16(2).text("S1").u8(1),
        test::udp_data("S1x", {1}),
        test::udp_data("S2", {1}),
        test::udp_data("", {1}),
        test::udp_data("S1", {}),
        ByteWriter().text("ZEQU").u8(1).u8(3).u16(2).text("S"),
    };
    for (const Bytes& datagram : foreign) {
        ASSERT_TRUE(server.reply(datagram));
    }
    // The right session id from another address never reaches the socket.
    UdpTestServer stranger;
    ASSERT_TRUE(stranger.bound());
    // The stranger aims at the client's address; because the client's socket is connected to the
    // server, the system filters this datagram before the transport sees it.
    ASSERT_TRUE(stranger.send_to(server.client(), test::udp_data("S1", {'s'})));

    const Bytes marker = {'o', 'k'};
    ASSERT_TRUE(server.reply(test::udp_data("S1", marker)));
    const test::PollResult polled = poll_for(marker);
    ASSERT_TRUE(polled.done) << polled.error;
    EXPECT_EQ(frames, (Frames{marker}));
    EXPECT_EQ(transport.state(), TransportState::connected);
}

// A datagram larger than the read buffer used to fail the whole transport;
// it is now dropped like any other datagram that does not validate.
TEST_F(UdpSession, OversizedDatagramsAreDroppedAndTheSessionLivesOn) {
    // A data header for "S1" is 10 bytes: 4 magic, 1 version, 1 type, 2 length and 2 id. So a
    // payload of 1116 makes a 1126-byte datagram that exactly fills kReadBuffer.
    const Bytes fits(kReadBuffer - 10, 0x11);     // the datagram fills the buffer exactly
    const Bytes one_more(kReadBuffer - 9, 0x22);  // one byte too many
    const Bytes far_too_big(20000, 0x33);
    ASSERT_EQ(test::udp_data("S1", fits).size(), kReadBuffer);
    // The oversized datagram goes first, so the valid one behind it shows that a drop does not
    // break the reads that follow.
    ASSERT_TRUE(server.reply(test::udp_data("S1", one_more)));
    ASSERT_TRUE(server.reply(test::udp_data("S1", fits)));
    ASSERT_TRUE(server.reply(test::udp_data("S1", far_too_big)));
    const Bytes marker = {'m'};
    ASSERT_TRUE(server.reply(test::udp_data("S1", marker)));

    const test::PollResult polled = poll_for(marker);
    EXPECT_TRUE(polled.ok) << polled.error;
    ASSERT_TRUE(polled.done);
    // Only the datagram that fits and the marker arrive; the one-byte-over and the 20000-byte
    // datagrams are both dropped.
    EXPECT_EQ(frames, (Frames{fits, marker}));
    EXPECT_EQ(transport.state(), TransportState::connected);

    // And it still sends.
    std::string error;
    ASSERT_EQ(transport.send({'a'}, error), SendStatus::ok) << error;
    ASSERT_TRUE(transport.poll(frames, error)) << error;
    Bytes datagram;
    ASSERT_TRUE(server.receive(datagram));
    EXPECT_EQ(datagram, test::udp_data("S1", {'a'}));
}

// Datagrams are taken several per call: more than one call's worth, with
// a stray and an oversized one among them, still come out whole, once each
// and in order, and the strays are counted.
TEST_F(UdpSession, ManyWaitingDatagramsComeOutInOrderAcrossReads) {
    // Three full reads plus five makes the datagrams span at least four reads.
    const size_t count = 3 * kDatagramsPerRead + 5;
    Frames expected;
    for (size_t i = 0; i < count; ++i) {
        // A stray from session "S2" lands near the end of the first read's worth of datagrams.
        if (i == kDatagramsPerRead - 1) {
            ASSERT_TRUE(server.reply(test::udp_data("S2", {'x'})));
        }
        if (i == kDatagramsPerRead + 3) {
            // A payload of kReadBuffer bytes plus the 10-byte header overflows the read buffer, so
            // it is dropped.
            ASSERT_TRUE(server.reply(test::udp_data("S1", Bytes(kReadBuffer, 0x44))));
        }
        expected.push_back({static_cast<uint8_t>(i), 'w'});
        ASSERT_TRUE(server.reply(test::udp_data("S1", expected.back())));
    }
    const test::PollResult polled = poll_for(expected.back());
    ASSERT_TRUE(polled.done) << polled.error;
    EXPECT_EQ(frames, expected);
    // Both the stray session and the oversized datagram count as foreign drops, which gives 2.
    EXPECT_EQ(transport.stats().foreign_dropped, 2u);
    EXPECT_EQ(transport.state(), TransportState::connected);
}

TEST_F(UdpSession, ASocketErrorStillFailsTheTransport) {
    // With the server gone, the system reports the unreachable port back on
    // the connected socket.
    server.close();
    std::string error;
    // Every round queues one more datagram for the next poll to write.
    const test::PollResult polled = test::poll_until(transport, frames, [&] {
        transport.send({'p'}, error);
        return false;
    });
    EXPECT_FALSE(polled.ok);
    // The unreachable-port error may show up on either a read or a write, depending on timing, so
    // either message is accepted.
    EXPECT_TRUE(polled.error == "UDP transport receive failed" || polled.error == "UDP transport send failed")
        << polled.error;
    EXPECT_EQ(transport.state(), TransportState::failed);
    // Once failed, the transport refuses to queue any more data.
    EXPECT_EQ(transport.send({'p'}, error), SendStatus::not_connected);
    EXPECT_EQ(error, "UDP transport is not connected");
}

TEST_F(UdpSession, TheQueueHoldsFewerThan256Datagrams) {
    std::string error;
    // 255 datagrams fill the queue; the 256th is refused.
    for (size_t i = 1; i < 256; ++i) {
        ASSERT_EQ(transport.send({static_cast<uint8_t>(i)}, error), SendStatus::ok) << i << ": " << error;
    }
    EXPECT_EQ(transport.send({0}, error), SendStatus::queue_full);
    EXPECT_EQ(error, "UDP transport send queue is full");
    // A full queue is not fatal; the session stays connected.
    EXPECT_EQ(transport.state(), TransportState::connected);

    ASSERT_TRUE(transport.poll(frames, error)) << error;
    Bytes first;
    ASSERT_TRUE(server.receive(first));
    EXPECT_EQ(first, test::udp_data("S1", {1}));
    // The poll wrote the queued datagrams, so there is room again.
    EXPECT_EQ(transport.send({0}, error), SendStatus::ok) << "written datagrams leave the queue: " << error;
}

// What a frame queued leaves on one poll (several datagrams per system call
// where the platform has one), whole, once each and in order, across more
// than one batch.
TEST_F(UdpSession, OnePollSendsEveryQueuedDatagramInOrder) {
    std::string error;
    // Two full write batches plus seven makes at least three batches.
    const size_t count = 2 * kDatagramsPerWrite + 7;
    for (size_t i = 0; i < count; ++i) {
        // The low and high bytes of i keep each payload distinct even past 255 datagrams.
        ASSERT_EQ(transport.send({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 'q'}, error), SendStatus::ok)
            << i << ": " << error;
    }
    ASSERT_TRUE(transport.poll(frames, error)) << error;
    // A single poll drains the whole queue, not just one batch.
    EXPECT_EQ(transport.stats().send_queue_depth, 0u);
    for (size_t i = 0; i < count; ++i) {
        Bytes datagram;
        ASSERT_TRUE(server.receive(datagram)) << "datagram " << i << " did not come";
        EXPECT_EQ(datagram, test::udp_data("S1", {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 'q'})) << i;
    }
}

TEST_F(UdpSession, CloseForgetsTheSession) {
    // close resets the transport to idle rather than failed, and clears everything the
    // acknowledgement set.
    transport.close();
    EXPECT_EQ(transport.state(), TransportState::idle);
    EXPECT_EQ(transport.selected_envelope_version(), 0);
    EXPECT_EQ(transport.player_slot(), 0);
    EXPECT_EQ(transport.host_slot(), 0);
    EXPECT_TRUE(transport.player_slots().empty());
    std::string error;
    // Polling an idle transport is not an error, and it returns no frames.
    EXPECT_TRUE(transport.poll(frames, error));
    EXPECT_EQ(transport.send({1}, error), SendStatus::not_connected);
    EXPECT_EQ(error, "UDP transport is not connected");
}

}  // namespace
}  // namespace zeq::network
