// The room around a connection: hosted room events, transport failures, and
// handlers that call back into the session.

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "multiplayer_test_support.h"
#include "network_test_server.h"

namespace zeq::network::testing {
namespace {

using Kind = Event::Kind;
using hostbridge::HostedRoomEvent;
using hostbridge::HostedRoomEventKind;

// A nonzero nonce that the tests announce as the host's, and that every data header from a peer
// carries so the session accepts it. A nonce of 0 counts as unknown, which is what RoomEndTest
// expects to see after the room ends.
constexpr uint64_t kNonce = 0x0BADC0DE0000F00Dull;

// Takes the slots by value and returns them sorted, so comparisons with peer_slots() do not depend
// on the order the session lists them in.
std::vector<int32_t> sorted(std::vector<int32_t> slots) {
    std::sort(slots.begin(), slots.end());
    return slots;
}

// The defaulted empty id and reason let kinds such as host_transferred and detached be built
// without them.
HostedRoomEvent room_event(HostedRoomEventKind kind, const std::string& player_id = "",
                           const std::string& reason = "") {
    HostedRoomEvent event;
    event.kind = kind;
    event.player_id = player_id;
    event.reason = reason;
    return event;
}

// ---- room events ------------------------------------------------------------

TEST_F(MultiplayerSessionTest, PlayerLeavingReportsThePeerAndForgetsIt) {
    // The session is connected and has the nonce, so a departure is taken as leaving a running
    // room. Connection status 2 must survive it.
    connect_hosted();
    receive_announcement(kNonce);
    // The expectations below tie the room id "peer" to slot 3. The id leaves peer_slots {1, 2},
    // with the host still in it.
    hosted->events = {room_event(HostedRoomEventKind::player_left, "peer")};
    const Event event = poll_one_event();
    EXPECT_EQ(event.kind, Kind::peer_disconnected);
    EXPECT_EQ(event.peer, 3);
    EXPECT_EQ(sorted(session().peer_slots()), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(session().connection_status(), 2);

    // Gone from the room: no packets to it, none from it.
    EXPECT_EQ(session().send_packet(3, {1}, 2), SendPacketResult::invalid_parameter);
    // The host can still be sent to, so only the departed slot is refused.
    EXPECT_EQ(session().send_packet(1, {1}, 2), SendPacketResult::ok);
    // A well-formed data frame from slot 3 with the current nonce produces no event once slot 3
    // has left.
    udp->incoming.push_back(p2p_frame(3, peer_packet_bytes(data_header(0, kNonce, 1), {9})));
    session().poll();
    EXPECT_TRUE(recorder.events.empty());

    // A second departure of the same player is an unknown id by now.
    hosted->events = {room_event(HostedRoomEventKind::player_left, "peer")};
    // The id is no longer mapped to a slot, so nothing is reported a second time.
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
}

// A player's last frames and the room's word that it left often come in
// one poll: what it sent is handed out first, then it leaves.
TEST_F(MultiplayerSessionTest, APlayersLastPacketsArriveBeforeItsDeparture) {
    connect_hosted();
    receive_announcement(kNonce);
    tcp->incoming.push_back(p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 3), {'b', 'y', 'e'})));
    udp->incoming.push_back(p2p_frame(3, peer_packet_bytes(data_header(0, kNonce, 1), {7})));
    hosted->events = {room_event(HostedRoomEventKind::player_left, "peer")};
    // All three inputs land in this one poll. The expected order is: peer_ready, the TCP packet,
    // the UDP packet, then the departure.
    session().poll();
    const std::vector<Event> events = recorder.take();
    ASSERT_EQ(events.size(), 4u);
    // Slot 3 had not been heard from, so its first valid data marks it ready before its packet is
    // handed out.
    EXPECT_EQ(events[0].kind, Kind::peer_ready) << describe(events[0]);
    EXPECT_EQ(events[1].kind, Kind::packet) << describe(events[1]);
    EXPECT_EQ(events[1].packet, (Bytes{'b', 'y', 'e'}));
    EXPECT_EQ(events[2].kind, Kind::packet) << describe(events[2]);
    EXPECT_EQ(events[2].packet, (Bytes{7}));
    EXPECT_EQ(events[3].kind, Kind::peer_disconnected) << describe(events[3]);
    EXPECT_EQ(events[3].peer, 3);
    for (const Event& event : events) {
        EXPECT_EQ(event.peer, 3) << describe(event);
    }

    // Anything later from it is not.
    tcp->incoming.push_back(p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 1), {8})));
    // A frame arriving after the departure is dropped, even though it carries the right nonce.
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
}

// Reliable data a player sent before we knew the nonce waits for the host's
// announcement; if the player leaves first, it is never delivered, and the
// player is never reported ready after its departure.
TEST_F(MultiplayerSessionTest, DataKeptFromAPlayerWhoLeftIsNeverDelivered) {
    connect_hosted();
    // No nonce is known yet, so this reliable frame is kept as an early packet instead of being
    // delivered.
    tcp->incoming.push_back(p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 1), {3})));
    session().poll();
    ASSERT_EQ(session().peer_packets().early_packet_count(), 1u);
    hosted->events = {room_event(HostedRoomEventKind::player_left, "peer")};
    // The departure is reported at once; it does not wait for the kept packet to be resolved.
    const Event left = poll_one_event();
    EXPECT_EQ(left.kind, Kind::peer_disconnected);
    EXPECT_EQ(left.peer, 3);

    // The host's announcement sets the nonce to kNonce. Only the host is then reported ready: the
    // packet kept from slot 3 is discarded, not released.
    tcp->incoming.push_back(
        p2p_frame(1, peer_packet_bytes(control_header(kPeerPacketHostAnnouncement, kNonce), {'{', '}'})));
    session().poll();
    ASSERT_EQ(session().session_nonce(), kNonce);
    const std::vector<Event> events = recorder.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::peer_ready) << describe(events[0]);
    EXPECT_EQ(events[0].peer, 1);
}

// Our own id "me" leaving produces no event and changes nothing. Peer slots stay {1, 3}, status
// stays 2 and our unique id stays 2.
TEST_F(MultiplayerSessionTest, OwnDepartureLeavesTheMapsQuietly) {
    connect_hosted();
    hosted->events = {room_event(HostedRoomEventKind::player_left, "me")};
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(sorted(session().peer_slots()), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(session().connection_status(), 2);
    EXPECT_EQ(session().unique_id(), 2);
}

TEST_F(MultiplayerSessionTest, OnlyDeparturesOfKnownPlayersAreReported) {
    connect_hosted();
    // A join, an unknown id, an empty id and the host's id arrive together. Only "host" maps to a
    // known slot (1), so poll_one_event sees exactly that departure.
    hosted->events = {room_event(HostedRoomEventKind::player_joined, "late"),
                      room_event(HostedRoomEventKind::player_left, "stranger"),
                      room_event(HostedRoomEventKind::player_left, ""),
                      room_event(HostedRoomEventKind::player_left, "host")};
    const Event event = poll_one_event();
    EXPECT_EQ(event.kind, Kind::peer_disconnected) << "only the known id is reported";
    EXPECT_EQ(event.peer, 1);
    EXPECT_EQ(sorted(session().peer_slots()), (std::vector<int32_t>{2, 3}));
}

// With a test-context connection the hosted session is never polled, so its queued
// host_transferred is never read. The polls counter stays 0.
TEST_F(MultiplayerSessionTest, TestContextConnectionHasNoRoomEvents) {
    connect_test_context();
    hosted->events = {room_event(HostedRoomEventKind::host_transferred)};
    session().poll();
    session().poll();
    EXPECT_EQ(hosted->polls, 0);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(session().connection_status(), 2);
}

// One way a hosted room can end: either its poll fails with poll_error, or it delivers event.
// message is the text expected both in the server_disconnected event and in last_error().
struct RoomEndCase {
    const char* name;
    bool poll_fails;
    std::string poll_error;
    HostedRoomEvent event;
    const char* message;
};

void PrintTo(const RoomEndCase& value, std::ostream* out) { *out << value.name; }

class RoomEndTest : public MultiplayerSessionTest, public ::testing::WithParamInterface<RoomEndCase> {};

TEST_P(RoomEndTest, ReportsServerDisconnected) {
    const RoomEndCase& end = GetParam();
    connect_hosted();
    tcp->take_sent();
    if (end.poll_fails) {
        hosted->poll_ok = false;
        hosted->poll_error = end.poll_error;
    } else {
        // What follows the ending event is not looked at.
        hosted->events = {end.event, room_event(HostedRoomEventKind::player_left, "peer")};
    }
    // The hosted session may already have been closed during connect, so the test only checks that
    // ending the room closes it at least once more.
    const int hosted_closes = hosted->closes;
    // Data waiting on TCP is not handed out once the room has ended.
    tcp->incoming.push_back(
        p2p_frame(1, peer_packet_bytes(control_header(kPeerPacketHostAnnouncement, kNonce), {'{', '}'})));

    // One event only. The queued announcement is not handed out, and the player_left after the
    // ending event is not reported.
    const Event event = poll_one_event();
    EXPECT_EQ(event.kind, Kind::server_disconnected) << describe(event);
    EXPECT_EQ(event.message, end.message);
    EXPECT_EQ(session().last_error(), end.message);
    EXPECT_EQ(session().connection_status(), 0);
    EXPECT_GE(tcp->closes, 1);
    EXPECT_GE(udp->closes, 1);
    EXPECT_GT(hosted->closes, hosted_closes);
    // Ending the room forgets the nonce but keeps our unique id (2).
    EXPECT_EQ(session().session_nonce(), 0u);
    EXPECT_EQ(session().unique_id(), 2);
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
}

// An empty detach reason and an empty poll error both fall back to "Hosted session disconnected".
// A host transfer always gets its own fixed text.
INSTANTIATE_TEST_SUITE_P(
    MultiplayerSession, RoomEndTest,
    ::testing::Values(RoomEndCase{"HostTransferred", false, "", room_event(HostedRoomEventKind::host_transferred),
                                  "Room host changed; reconnect the multiplayer peer"},
                      RoomEndCase{"DetachedWithReason", false, "",
                                  room_event(HostedRoomEventKind::detached, "", "KICKED_BY_HOST"), "KICKED_BY_HOST"},
                      RoomEndCase{"DetachedWithoutReason", false, "", room_event(HostedRoomEventKind::detached),
                                  "Hosted session disconnected"},
                      RoomEndCase{"PollFails", true, "Hosted pipe closed", {}, "Hosted pipe closed"},
                      RoomEndCase{"PollFailsWithoutText", true, "", {}, "Hosted session disconnected"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- transport failures -----------------------------------------------------

struct TransportFailureCase {
    // tcp picks which transport's poll fails. message is the expected report; when error is empty
    // it falls back to "ZEQ data plane disconnected".
    const char* name;
    bool tcp;
    std::string error;
    const char* message;
};

void PrintTo(const TransportFailureCase& value, std::ostream* out) { *out << value.name; }

class TransportFailureTest : public MultiplayerSessionTest,
                             public ::testing::WithParamInterface<TransportFailureCase> {};

TEST_P(TransportFailureTest, ReportsServerDisconnected) {
    const TransportFailureCase& failure = GetParam();
    connect_test_context();
    // Only the chosen transport fails, yet both are expected to be closed below.
    TransportScript& failing = failure.tcp ? *tcp : *udp;
    failing.poll_fails = true;
    failing.poll_error = failure.error;
    const Event event = poll_one_event();
    EXPECT_EQ(event.kind, Kind::server_disconnected);
    EXPECT_EQ(event.message, failure.message);
    EXPECT_EQ(session().connection_status(), 0);
    EXPECT_EQ(session().unique_id(), 2);
    // Unlike a room ending, a transport failure leaves the peer slots as they were.
    EXPECT_EQ(sorted(session().peer_slots()), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_GE(tcp->closes, 1);
    EXPECT_GE(udp->closes, 1);
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
}

INSTANTIATE_TEST_SUITE_P(
    MultiplayerSession, TransportFailureTest,
    ::testing::Values(TransportFailureCase{"TcpWithText", true, "TCP connection reset by peer",
                                           "TCP connection reset by peer"},
                      TransportFailureCase{"TcpWithoutText", true, "", "ZEQ data plane disconnected"},
                      TransportFailureCase{"UdpWithText", false, "UDP receive failed", "UDP receive failed"},
                      TransportFailureCase{"UdpWithoutText", false, "", "ZEQ data plane disconnected"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- handlers that call back ------------------------------------------------

TEST_F(MultiplayerSessionTest, ConnectionFailedHandlerMayReconnectAndPollAgain) {
    // The first worker's connect fails, so the first poll reports connection_failed. The handler
    // then reconnects from inside that poll.
    tcp->connect_ok = false;
    tcp->connect_error = "first attempt refused";
    ASSERT_EQ(start_test_connect(), MultiplayerResult::ok);

    // It starts as an error, so ok below proves the handler ran and the reconnect was accepted.
    MultiplayerResult reconnect = MultiplayerResult::connection_error;
    bool second_worker_done = false;
    recorder.hook = [&](const Event& event) {
        if (event.kind != Kind::connection_failed) {
            return;
        }
        tcp->connect_ok = true;
        reconnect = session().connect_from_test_context(descriptor_json(), "me");
        // The new worker has handed its result over before the nested poll
        // takes it: the hand-over lock must not still be held.
        second_worker_done = workers->wait_finished(++workers_expected);
        // This nested poll takes the second worker's result and reports connected (peer 2, our own
        // slot) while the outer poll is still inside its handler.
        session().poll();
    };
    session().poll();
    // Cleared so the later polls in this test do not reconnect again.
    recorder.hook = nullptr;

    EXPECT_EQ(reconnect, MultiplayerResult::ok);
    EXPECT_TRUE(second_worker_done);
    const std::vector<Event> events = recorder.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::connection_failed);
    EXPECT_EQ(events[0].message, "first attempt refused");
    EXPECT_EQ(events[1].kind, Kind::connected);
    EXPECT_EQ(events[1].peer, 2);
    EXPECT_EQ(session().connection_status(), 2);
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(MultiplayerSessionTest, ConnectedHandlerMaySendAtOnce) {
    // It starts as queue_full, so ok can only come from the send made in the handler.
    SendPacketResult sent = SendPacketResult::queue_full;
    recorder.hook = [&](const Event& event) {
        if (event.kind == Kind::connected) {
            sent = session().send_packet(1, {4, 2}, 2);
        }
    };
    connect_test_context();
    EXPECT_EQ(sent, SendPacketResult::ok);
    // Held until the nonce is known, then sent after our presence.
    EXPECT_EQ(session().held_packet_count(), 1u);
    // The announcement (nonce 77) releases the held packet in the same poll.
    tcp->incoming.push_back(
        p2p_frame(1, peer_packet_bytes(control_header(kPeerPacketHostAnnouncement, 77), {'{', '}'})));
    session().poll();
    EXPECT_EQ(session().held_packet_count(), 0u);
    // Each frame sent so far is scanned for a data packet routed to the room host.
    bool found = false;
    for (const Bytes& frame : tcp->sent) {
        const OpenedFrame opened = open_frame(frame);
        found = found || (opened.has_peer_packet && opened.header.kind == kPeerPacketData &&
                          opened.envelope.route_kind == kRouteRoomHost);
    }
    EXPECT_TRUE(found);
}

// The host has chosen and announced its nonce before the owner hears of the
// connection, so what the handler sends carries it.
TEST_F(MultiplayerSessionTest, HostAnnouncesBeforeItsConnectedHandlerRuns) {
    // As host, the session picks and announces its nonce before the connected handler runs. The
    // handler records the nonce and the frame count, sends, then closes.
    become_host();
    uint64_t nonce_in_handler = 0;
    size_t frames_in_handler = 0;
    recorder.hook = [&](const Event& event) {
        if (event.kind == Kind::connected) {
            nonce_in_handler = session().session_nonce();
            frames_in_handler = tcp->sent.size();
            EXPECT_EQ(session().send_packet(2, {9}, 2), SendPacketResult::ok);
            session().close();
        }
    };
    ASSERT_EQ(start_test_connect("host"), MultiplayerResult::ok);
    EXPECT_EQ(poll_one_event().kind, Kind::connected);
    recorder.hook = nullptr;
    EXPECT_NE(nonce_in_handler, 0u);
    // The single frame sent before the handler is the announcement. The handler's data packet
    // becomes the second frame and carries the same nonce.
    ASSERT_EQ(frames_in_handler, 1u);
    const std::vector<Bytes> sent = tcp->take_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(is_announcement(sent[0]));
    EXPECT_EQ(open_frame(sent[1]).header.kind, kPeerPacketData);
    EXPECT_EQ(open_frame(sent[1]).header.session_nonce, nonce_in_handler);
    // The close inside the handler leaves the session disconnected after the outer poll returns.
    EXPECT_EQ(session().connection_status(), 0);
}

TEST_F(MultiplayerSessionTest, PacketHandlerThatClosesStopsTheRestOfTheBatch) {
    // Two reliable frames and one unreliable frame from slot 3 are queued for the same poll.
    connect_test_context();
    receive_announcement(kNonce);
    tcp->incoming = {p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 1, 1), {1})),
                     p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 1, 2), {2}))};
    udp->incoming = {p2p_frame(3, peer_packet_bytes(data_header(0, kNonce, 1, 3), {3}))};
    recorder.hook = [&](const Event& event) {
        if (event.kind == Kind::packet) {
            session().close();
        }
    };
    session().poll();
    recorder.hook = nullptr;
    std::vector<Event> events = recorder.take();
    // Closing in the first packet handler stops the batch. Only peer_ready and the first packet
    // are reported; the second TCP frame and the UDP frame never are.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::peer_ready);
    EXPECT_EQ(events[1].packet, (Bytes{1}));
    EXPECT_EQ(session().connection_status(), 0);
}

TEST_F(MultiplayerSessionTest, PollFromAPacketHandlerKeepsDeliveryInOrder) {
    connect_test_context();
    receive_announcement(kNonce);
    tcp->incoming = {p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 1, 1), {1})),
                     p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 1, 2), {2}))};
    std::vector<uint8_t> order;
    recorder.hook = [&](const Event& event) {
        if (event.kind == Kind::packet) {
            order.push_back(event.packet.at(0));
            // Only the first packet triggers the nested poll, so it does not recurse.
            if (order.size() == 1) {
                // Arrives meanwhile; the outer poll's batch must come first.
                tcp->incoming.push_back(p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 1, 3), {3})));
                session().poll();
            }
        }
    };
    session().poll();
    // The second outer poll gives frame 3 another chance to be delivered if the nested poll held
    // it back. Either way, 1, 2, 3 is the required order.
    session().poll();
    recorder.hook = nullptr;
    EXPECT_EQ(order, (std::vector<uint8_t>{1, 2, 3}));
}

// ---- a real socket ----------------------------------------------------------

TEST(MultiplayerSessionSocketTest, CloseStopsAHandshakeThatIsNeverAnswered) {
    // A real TCP server on the loopback address. The session is built with its real parts, so the
    // worker opens an actual socket.
    test::TcpTestServer server;
    ASSERT_TRUE(server.listening());
    const uint16_t port = server.endpoint().port;
    EventRecorder recorder;
    MultiplayerSession session(recorder);  // every part the real one
    // The descriptor points at the test server's port on 127.0.0.1.
    ASSERT_EQ(session.connect_from_test_context(descriptor_json(port, 65536, port, 1200, "127.0.0.1"), "me"),
              MultiplayerResult::ok);
    // The worker is now waiting for the answer to its handshake request.
    ASSERT_TRUE(server.accept());
    test::Bytes request;
    // The server reads the handshake request and never answers, so the worker stays blocked
    // waiting for the reply.
    ASSERT_TRUE(server.read_frame(request));

    // close() is timed from here: it must interrupt the blocked handshake rather than wait for it.
    const auto started = std::chrono::steady_clock::now();
    session.close();
    const auto took = std::chrono::steady_clock::now() - started;
    // The handshake would otherwise wait 5 s for the answer.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_EQ(session.connection_status(), 0);

    // The abandoned connect is reported at the next poll as connection_failed with "Connection
    // closed".
    session.poll();
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].kind, Kind::connection_failed);
    EXPECT_EQ(recorder.events[0].message, "Connection closed");
}

}  // namespace
}  // namespace zeq::network::testing
