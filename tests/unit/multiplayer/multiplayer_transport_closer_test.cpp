// Closing without dropping what the game sent last: the transport closer
// over real TCP connections on loopback, and a session closed right after a
// large reliable packet.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "multiplayer/transport_closer.h"
#include "multiplayer_test_support.h"
#include "network/tcp_transport.h"
#include "network_test_server.h"

namespace zeq::network::testing {
namespace {

using Kind = Event::Kind;

constexpr uint32_t kFrameLimit = 65536;
// Far more than the loopback socket buffers of both ends hold together, so
// the transport cannot hand it all to the system at once.
constexpr uint32_t kFrames = 384;
constexpr int64_t kGenerousLingerNs = 60000000000;

Bytes numbered_frame(uint32_t number) {
    Bytes frame(kFrameLimit, static_cast<uint8_t>(number));
    frame[0] = static_cast<uint8_t>(number >> 8);
    return frame;
}

std::unique_ptr<TcpTransport> connected_tcp(test::TcpTestServer& server) {
    auto transport = std::make_unique<TcpTransport>();
    const test::ConnectResult connected = test::connect_tcp(server, *transport, kFrameLimit);
    EXPECT_TRUE(connected.ok) << connected.error;
    return transport;
}

void queue_frames(NetworkTransport& transport) {
    std::string error;
    for (uint32_t number = 0; number < kFrames; ++number) {
        ASSERT_EQ(transport.send(numbered_frame(number), error), SendStatus::ok) << error;
    }
}

TEST(TransportCloserTest, ATcpTransportClosedWithAFullQueueStillSendsAllOfIt) {
    test::TcpTestServer server;
    ASSERT_TRUE(server.listening());
    std::unique_ptr<TcpTransport> transport = connected_tcp(server);
    ASSERT_TRUE(transport);
    queue_frames(*transport);

    TransportCloser closer;
    closer.close_later(std::move(transport), kGenerousLingerNs);
    // Nobody has read a byte yet: the rest waits on the closer's thread.
    EXPECT_EQ(closer.lingering(), 1u);

    for (uint32_t number = 0; number < kFrames; ++number) {
        Bytes frame;
        ASSERT_TRUE(server.read_frame(frame)) << "frame " << number;
        ASSERT_EQ(frame, numbered_frame(number)) << "frame " << number;
    }
    // Everything has been read: the server ends its side, and so does the closer.
    server.close_client();
    closer.finish();
    EXPECT_EQ(closer.lingering(), 0u);
}

TEST(TransportCloserTest, GivesUpWhenItsTimeIsUp) {
    test::TcpTestServer server;
    ASSERT_TRUE(server.listening());
    std::unique_ptr<TcpTransport> transport = connected_tcp(server);
    ASSERT_TRUE(transport);
    queue_frames(*transport);

    TransportCloser closer;
    closer.close_later(std::move(transport), 50000000);
    // The server reads nothing: the closer closes the connection all the same.
    closer.finish();
    EXPECT_EQ(closer.lingering(), 0u);
    uint32_t read = 0;
    Bytes frame;
    while (read < kFrames && server.read_frame(frame)) {
        ++read;
    }
    EXPECT_LT(read, kFrames) << "the connection ended before all of it left";
}

// What follows the transports (the bridge hearing that we left) waits until
// the server has read everything; with nothing left to send it follows at once.
TEST(TransportCloserTest, WhatFollowsRunsOnlyOnceTheTransportsAreThrough) {
    test::TcpTestServer server;
    ASSERT_TRUE(server.listening());
    std::unique_ptr<TcpTransport> transport = connected_tcp(server);
    ASSERT_TRUE(transport);
    queue_frames(*transport);

    std::mutex mutex;
    bool followed = false;
    uint32_t read_before = 0;
    uint32_t read = 0;
    TransportCloser closer;
    std::vector<std::unique_ptr<NetworkTransport>> group;
    group.push_back(std::move(transport));
    group.push_back(nullptr);
    closer.close_later(
        std::move(group),
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            followed = true;
            read_before = read;
        },
        kGenerousLingerNs);
    for (uint32_t number = 0; number < kFrames; ++number) {
        Bytes frame;
        ASSERT_TRUE(server.read_frame(frame)) << "frame " << number;
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(followed) << "after " << number << " frames";
        read = number + 1;
    }
    server.close_client();
    closer.finish();
    EXPECT_TRUE(followed);
    EXPECT_EQ(read_before, kFrames);

    bool at_once = false;
    std::vector<std::unique_ptr<NetworkTransport>> idle;
    idle.push_back(std::make_unique<TcpTransport>());
    closer.close_later(std::move(idle), [&] { at_once = true; });
    EXPECT_TRUE(at_once);
}

// A last small frame fits the socket at once; the connection still lingers
// until the server has read up to our end and ended its side. A transport
// that is not connected is not kept at all.
TEST(TransportCloserTest, ASmallLastFrameLingersUntilTheServerHasReadIt) {
    test::TcpTestServer server;
    ASSERT_TRUE(server.listening());
    std::unique_ptr<TcpTransport> transport = connected_tcp(server);
    ASSERT_TRUE(transport);
    std::string error;
    ASSERT_EQ(transport->send(Bytes{1, 2, 3}, error), SendStatus::ok);
    TransportCloser closer;
    closer.close_later(std::move(transport), kGenerousLingerNs);
    EXPECT_EQ(closer.lingering(), 1u);
    Bytes frame;
    ASSERT_TRUE(server.read_frame(frame));
    EXPECT_EQ(frame, (Bytes{1, 2, 3}));
    server.close_client();
    closer.finish();
    EXPECT_EQ(closer.lingering(), 0u);

    closer.close_later(std::make_unique<TcpTransport>());
    EXPECT_EQ(closer.lingering(), 0u);
}

// A game sends its last reliable packet and closes in the same frame: all of
// it reaches the server, although far more than the socket takes at once.
TEST(MultiplayerSessionSocketTest, CloseRightAfterALargeReliablePacketStillSendsAllOfIt) {
    constexpr uint64_t kNonce = 0x5E55105E55105E55ull;
    test::TcpTestServer tcp_server;
    test::UdpTestServer udp_server;
    ASSERT_TRUE(tcp_server.listening());
    ASSERT_TRUE(udp_server.bound());
    EventRecorder recorder;
    MultiplayerSessionParts parts;  // every part the real one, given time to send on slow machines
    parts.close_linger_ns = kGenerousLingerNs;
    MultiplayerSession session(recorder, std::move(parts));
    ASSERT_EQ(session.connect_from_test_context(descriptor_json(tcp_server.endpoint().port, kFrameLimit,
                                                                udp_server.endpoint().port, 1200, "127.0.0.1"),
                                                "me"),
              MultiplayerResult::ok);
    ASSERT_TRUE(tcp_server.serve_handshake(test::standard_tcp_ack()));
    Bytes authentication;
    ASSERT_TRUE(udp_server.receive(authentication));
    ASSERT_TRUE(udp_server.reply(test::udp_ack("udp-session", 1200)));

    // Connected, then the host's announcement: reliable data may leave.
    ASSERT_TRUE(tcp_server.send_frame(
        p2p_frame(1, peer_packet_bytes(control_header(kPeerPacketHostAnnouncement, kNonce), {'{', '}'}))));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (session.session_nonce() != kNonce && std::chrono::steady_clock::now() < deadline) {
        session.poll();
        std::this_thread::yield();
    }
    ASSERT_EQ(session.session_nonce(), kNonce) << session.last_error();
    ASSERT_FALSE(recorder.events.empty());
    EXPECT_EQ(recorder.events[0].kind, Kind::connected);

    const Bytes last = pattern(8u << 20);
    ASSERT_EQ(session.send_packet(1, last, 2), SendPacketResult::ok);
    session.close();
    EXPECT_EQ(session.connection_status(), 0);

    Bytes joined;
    while (joined.size() < last.size()) {
        Bytes frame;
        ASSERT_TRUE(tcp_server.read_frame(frame)) << joined.size() << " of " << last.size() << " bytes arrived";
        const OpenedFrame opened = open_frame(frame);
        if (opened.has_peer_packet && opened.header.kind == kPeerPacketData) {
            EXPECT_EQ(opened.header.session_nonce, kNonce);
            joined.insert(joined.end(), opened.envelope.payload.begin() + kPeerPacketHeaderBytes,
                          opened.envelope.payload.end());
        }
    }
    EXPECT_TRUE(joined == last);
    tcp_server.close_client();
    shared_transport_closer().finish();
    EXPECT_EQ(shared_transport_closer().lingering(), 0u);
}

}  // namespace
}  // namespace zeq::network::testing
