// A connection that is up: the host announcement, the keepalive, sending
// packets and receiving them.

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "multiplayer_test_support.h"
#include "multiplayer/peer_packet_session.h"

namespace zeq::network::testing {
namespace {

using Kind = Event::Kind;

// Session nonce that receive_announcement delivers and that every data header here carries.
constexpr uint64_t kNonce = 0x0123456789ABCDEFull;

// Wraps std::count_if so callers get a size_t to compare against unsigned literals such as 1u.
size_t count_if(const std::vector<Bytes>& frames, bool (*predicate)(const Bytes&)) {
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), predicate));
}

// The reports without the peer_ready ones (the presence tests look at those).
std::vector<Event> without_ready(std::vector<Event> events) {
    // Erase-remove: moves the peer_ready events to the end and then cuts them off, keeping the
    // order of the rest.
    events.erase(
        std::remove_if(events.begin(), events.end(), [](const Event& event) { return event.kind == Kind::peer_ready; }),
        events.end());
    return events;
}

// ---- the host announcement --------------------------------------------------

TEST_F(MultiplayerSessionTest, HostAnnouncesItsNonceOnConnectAndEveryFiveSeconds) {
    // The host role must be set before connecting, since the announcement goes out as the
    // connection completes.
    become_host();
    connect_test_context("host");
    // The expected nonce puts kRandomBits in the high 32 bits and XORs in kStart, so it follows
    // from the scripted random value and the clock's start.
    const uint64_t nonce = (uint64_t{kRandomBits} << 32) ^ static_cast<uint64_t>(kStart);
    EXPECT_EQ(session().session_nonce(), nonce);

    std::vector<Bytes> sent = tcp->take_sent();
    ASSERT_EQ(count_if(sent, is_announcement), 1u);
    // Exactly one announcement is sent, and it is the first frame sent on TCP.
    ASSERT_TRUE(is_announcement(sent.front())) << "announced as the connection completes";
    const OpenedFrame opened = open_frame(sent.front());
    // The announcement is broadcast from the host's slot 1 in reliable mode; nothing goes over
    // UDP.
    EXPECT_EQ(opened.envelope.route_kind, kRouteBroadcast);
    EXPECT_EQ(opened.envelope.source_slot, 1);
    EXPECT_EQ(opened.header.transfer_mode, kTransferReliable);
    EXPECT_EQ(opened.header.session_nonce, nonce);
    EXPECT_TRUE(udp->take_sent().empty());

    // One nanosecond short of the interval sends nothing; the next nanosecond sends one, so the
    // interval is measured from the connect.
    advance(kHostAnnounceIntervalNs - 1);
    session().poll();
    EXPECT_EQ(count_if(tcp->take_sent(), is_announcement), 0u);
    advance(1);
    session().poll();
    sent = tcp->take_sent();
    ASSERT_EQ(count_if(sent, is_announcement), 1u);
    EXPECT_EQ(open_frame(sent.front()).header.session_nonce, nonce) << "the nonce stays";
    // A second poll at the same instant sends nothing, because the timer restarted from the
    // announcement just sent.
    session().poll();
    EXPECT_EQ(count_if(tcp->take_sent(), is_announcement), 0u);
    advance(kHostAnnounceIntervalNs);
    session().poll();
    EXPECT_EQ(count_if(tcp->take_sent(), is_announcement), 1u);
    // Announcements produce no reports for the owner.
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(MultiplayerSessionTest, NonHostNeverAnnounces) {
    connect_test_context();
    advance(kHostAnnounceIntervalNs * 3);
    session().poll();
    EXPECT_EQ(count_if(tcp->take_sent(), is_announcement), 0u);
    // A non-host learns the nonce only from a received announcement, so it stays 0.
    EXPECT_EQ(session().session_nonce(), 0u);
}

// A full queue is fatal for an announcement, unlike a keepalive, which is retried, or a packet
// send, which returns queue_full.
TEST_F(MultiplayerSessionTest, FailedAnnouncementEndsTheConnectionEvenOnAFullQueue) {
    become_host();
    connect_test_context("host");
    tcp->send_status = SendStatus::queue_full;
    tcp->send_error = "TCP send queue is full";
    advance(kHostAnnounceIntervalNs);
    const Event event = poll_one_event();
    EXPECT_EQ(event.kind, Kind::server_disconnected);
    EXPECT_EQ(event.message, "TCP send queue is full");
    // Status 0 is what the tests see once the connection is gone; 2 is the value while connected.
    EXPECT_EQ(session().connection_status(), 0);
    EXPECT_GE(tcp->closes, 1);
}

// The host announces before it reports the connection, so a connection
// whose first announcement fails was never up for the owner.
TEST_F(MultiplayerSessionTest, FailedFirstAnnouncementEndsTheFreshConnection) {
    become_host();
    tcp->send_status = SendStatus::not_connected;
    tcp->send_error = "TCP write failed";
    // The connect succeeds at first; the poll that completes it tries the announcement, and that
    // send fails.
    ASSERT_EQ(start_test_connect("host"), MultiplayerResult::ok);
    session().poll();
    const std::vector<Event> events = recorder.take();
    ASSERT_EQ(events.size(), 1u);
    // The failure is reported as connection_failed, not server_disconnected, because no connection
    // was ever reported.
    EXPECT_EQ(events[0].kind, Kind::connection_failed);
    EXPECT_EQ(events[0].message, "TCP write failed");
    EXPECT_EQ(session().connection_status(), 0);
}

// ---- the keepalive ----------------------------------------------------------

TEST_F(MultiplayerSessionTest, KeepaliveGoesOutOnFirstPollThenEveryThirtySeconds) {
    connect_test_context();
    std::vector<Bytes> sent = tcp->take_sent();
    ASSERT_EQ(count_if(sent, is_keepalive), 1u) << "the poll that completed the connect sends the first one";
    // Drops every frame but the keepalive so that sent[0] is the keepalive.
    sent.erase(std::remove_if(sent.begin(), sent.end(), [](const Bytes& frame) { return !is_keepalive(frame); }),
               sent.end());
    DataPlaneEnvelope keepalive;
    std::string error;
    ASSERT_TRUE(decode_envelope(sent[0], keepalive, error)) << error;
    EXPECT_EQ(keepalive.flags, kEnvelopeFlagKeepalive);
    EXPECT_EQ(keepalive.message_kind, kMessageKindKeepalive);
    // The keepalive is routed to the room host from our own slot 2, and its JSON payload names the
    // transport that carries it.
    EXPECT_EQ(keepalive.route_kind, kRouteRoomHost);
    EXPECT_EQ(keepalive.source_slot, 2);
    EXPECT_FALSE(keepalive.has_fragment);
    EXPECT_EQ(std::string(keepalive.payload.begin(), keepalive.payload.end()), R"({"transport":"tcp"})");
    EXPECT_TRUE(udp->take_sent().empty());

    // Same boundary as the announcement: interval minus one nanosecond sends nothing, the full
    // interval sends one, and a repeat poll at that instant sends nothing.
    advance(kKeepaliveIntervalNs - 1);
    session().poll();
    EXPECT_TRUE(tcp->take_sent().empty());
    advance(1);
    session().poll();
    EXPECT_EQ(count_if(tcp->take_sent(), is_keepalive), 1u);
    session().poll();
    EXPECT_TRUE(tcp->take_sent().empty());
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(MultiplayerSessionTest, KeepaliveOnAFullQueueIsRetriedAtTheNextPoll) {
    connect_test_context();
    tcp->take_sent();
    advance(kKeepaliveIntervalNs);
    // The keepalive is due, but TCP reports a full queue.
    tcp->send_status = SendStatus::queue_full;
    tcp->send_error = "TCP send queue is full";
    session().poll();
    // A full queue on a keepalive ends nothing and reports nothing.
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(session().connection_status(), 2);

    tcp->send_status = SendStatus::ok;
    session().poll();  // no time has passed
    EXPECT_EQ(count_if(tcp->take_sent(), is_keepalive), 1u);
    // The interval counts from the keepalive that went out.
    advance(kKeepaliveIntervalNs - 1);
    session().poll();
    EXPECT_TRUE(tcp->take_sent().empty());
}

// Unlike a full queue, not_connected on the keepalive ends the connection.
TEST_F(MultiplayerSessionTest, KeepaliveSendFailureEndsTheConnection) {
    connect_test_context();
    advance(kKeepaliveIntervalNs);
    tcp->send_status = SendStatus::not_connected;
    tcp->send_error = "TCP write failed: broken pipe";
    const Event event = poll_one_event();
    EXPECT_EQ(event.kind, Kind::server_disconnected);
    EXPECT_EQ(event.message, "TCP write failed: broken pipe");
    EXPECT_EQ(session().connection_status(), 0);
}

TEST_F(MultiplayerSessionTest, KeepaliveStartsOverWithEachConnection) {
    connect_test_context();
    session().close();
    tcp->take_sent();
    // Far too soon for the old timer, yet the new connection still sends its keepalive at the
    // first poll, because the timer restarts with the connect.
    advance(1);  // far less than the interval
    connect_test_context();
    EXPECT_EQ(count_if(tcp->take_sent(), is_keepalive), 1u);
}

// ---- sending ----------------------------------------------------------------

TEST_F(MultiplayerSessionTest, SendPacketIsRefusedUntilConnected) {
    // Before any connect, and again while the connect is held inside the transport, every send is
    // refused as an invalid parameter.
    EXPECT_EQ(session().send_packet(0, {1, 2}, 0), SendPacketResult::invalid_parameter);
    tcp->block_connect = true;
    ASSERT_EQ(session().connect_from_test_context(descriptor_json(), "me"), MultiplayerResult::ok);
    ASSERT_TRUE(tcp->wait_in_connect());
    EXPECT_EQ(session().send_packet(0, {1, 2}, 2), SendPacketResult::invalid_parameter);
    // close() is needed to end the connect that block_connect is holding.
    session().close();
}

// One refused send: the roster the transports report, the TCP frame limit and UDP payload limit
// put into the descriptor, and the target, size and mode given to send_packet.
struct RefusedSendCase {
    const char* name;
    std::vector<SlotAssignment> roster;
    uint32_t frame_max_bytes;
    uint32_t payload_max_bytes;
    int64_t target;
    size_t size;
    int64_t mode;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const RefusedSendCase& value, std::ostream* out) { *out << value.name; }

class RefusedSendTest : public MultiplayerSessionTest, public ::testing::WithParamInterface<RefusedSendCase> {};

TEST_P(RefusedSendTest, SendsNothingAndKeepsTheConnection) {
    const RefusedSendCase& refused = GetParam();
    // Both transports report the same roster.
    tcp->roster = udp->roster = refused.roster;
    connect_test_context("me", descriptor_json(4100, refused.frame_max_bytes, 4101, refused.payload_max_bytes));
    receive_announcement(kNonce);

    // A refused send leaves no frame on either transport.
    EXPECT_EQ(session().send_packet(refused.target, pattern(refused.size), refused.mode),
              SendPacketResult::invalid_parameter);
    EXPECT_TRUE(tcp->sent.empty());
    EXPECT_TRUE(udp->sent.empty());
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(session().connection_status(), 2);
    // A refusal does not end the connection.
    EXPECT_EQ(session().send_packet(1, {7}, 0), SendPacketResult::ok);
    EXPECT_EQ(udp->sent.size(), 1u);
}

// kThree holds slots 1 to 3 with us in slot 2; kTwo has no third player, so an all-but-host mask
// leaves nobody.
const std::vector<SlotAssignment> kThree{{"host", 1}, {"me", 2}, {"peer", 3}};
const std::vector<SlotAssignment> kTwo{{"host", 1}, {"me", 2}};

// Boundaries are checked on both sides. 16777217 is one byte over 16 MiB. With 2094-byte frames
// each fragment holds one byte, so 4097 bytes need 4097 fragments, one over 4096; 2093 and 2048
// leave no room for data at all. With a 1200-byte UDP payload, 1168 bytes is one over the 1167
// that fit.
INSTANTIATE_TEST_SUITE_P(MultiplayerSession, RefusedSendTest,
                         ::testing::Values(RefusedSendCase{"EmptyPacket", kThree, 65536, 1200, 0, 0, 0},
                                           RefusedSendCase{"AboveSixteenMiB", kThree, 65536, 1200, 0, 16777217, 2},
                                           RefusedSendCase{"Mode3", kThree, 65536, 1200, 0, 10, 3},
                                           RefusedSendCase{"NegativeMode", kThree, 65536, 1200, 0, 10, -1},
                                           RefusedSendCase{"ToOwnSlot", kThree, 65536, 1200, 2, 10, 2},
                                           RefusedSendCase{"ToSlotNotInRoom", kThree, 65536, 1200, 4, 10, 0},
                                           RefusedSendCase{"ToSlotAbove64", kThree, 65536, 1200, 65, 10, 0},
                                           RefusedSendCase{"EmptyMaskUnreliable", kTwo, 65536, 1200, -1, 10, 0},
                                           RefusedSendCase{"EmptyMaskReliable", kTwo, 65536, 1200, -1, 10, 2},
                                           RefusedSendCase{"ReliableFramesTooSmall", kThree, 2093, 1200, 0, 1, 2},
                                           RefusedSendCase{"ReliableFramesAtReserve", kThree, 2048, 1200, 0, 1, 2},
                                           RefusedSendCase{"MoreThan4096Fragments", kThree, 2094, 1200, 0, 4097, 2},
                                           RefusedSendCase{"UnreliableAboveUdpLimit", kThree, 65536, 1200, 0, 1168, 0},
                                           RefusedSendCase{"OrderedAboveUdpLimit", kThree, 65536, 1200, 3, 1168, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Expected addressing for one send: the route kind and, where that route uses them, the target
// slot or mask.
struct RouteCase {
    const char* name;
    int64_t target;
    int64_t mode;
    uint8_t route_kind;
    uint8_t target_slot;
    uint64_t target_mask;
};

void PrintTo(const RouteCase& value, std::ostream* out) { *out << value.name; }

class RouteTest : public MultiplayerSessionTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, AddressesThePacketAndPicksTheTransportByMode) {
    const RouteCase& route = GetParam();
    connect_test_context();
    receive_announcement(kNonce);
    const Bytes packet = pattern(100);
    ASSERT_EQ(session().send_packet(route.target, packet, route.mode), SendPacketResult::ok);

    // Only mode 2 is reliable and goes by TCP; modes 0 and 1 go by UDP.
    const bool reliable = route.mode == kTransferReliable;
    std::vector<Bytes> sent = (reliable ? tcp : udp)->take_sent();
    EXPECT_TRUE((reliable ? udp : tcp)->sent.empty()) << "modes 0 and 1 go by UDP, 2 by TCP";
    ASSERT_EQ(sent.size(), 1u);
    const OpenedFrame opened = open_frame(sent[0]);
    ASSERT_TRUE(opened.has_peer_packet);
    EXPECT_EQ(opened.envelope.message_kind, kMessageKindP2p);
    EXPECT_EQ(opened.envelope.route_kind, route.route_kind);
    // The target slot is compared only on direct routes, and the mask only on mask routes.
    if (route.route_kind == kRouteDirect) {
        EXPECT_EQ(opened.envelope.target_slot, route.target_slot);
    }
    if (route.route_kind == kRouteTargetMask) {
        EXPECT_EQ(opened.envelope.target_mask, route.target_mask);
    }
    EXPECT_EQ(opened.envelope.source_slot, 2);
    EXPECT_EQ(opened.envelope.p2p_metadata, kP2pMetadataKtpv);
    EXPECT_FALSE(opened.envelope.has_fragment);
    EXPECT_EQ(opened.header.kind, kPeerPacketData);
    EXPECT_EQ(opened.header.transfer_mode, route.mode);
    EXPECT_EQ(opened.header.fragment_count, 1);
    EXPECT_EQ(opened.header.total_length, packet.size());
    EXPECT_EQ(opened.header.session_nonce, kNonce);
    // The envelope payload is the peer-packet header followed by the packet bytes, unchanged.
    EXPECT_EQ(Bytes(opened.envelope.payload.begin() + kPeerPacketHeaderBytes, opened.envelope.payload.end()), packet);
}

// Target 0 goes to everyone, 1 to the room host, another slot goes direct, and -n goes to all but
// slot n. The mask sets bit n-1 for slot n and never our own slot 2: -3 leaves host 0x1, -1 leaves
// slot 3 0x4, and -2 or an unknown -9 leaves both, 0x5.
INSTANTIATE_TEST_SUITE_P(MultiplayerSession, RouteTest,
                         ::testing::Values(RouteCase{"EveryoneUnreliable", 0, 0, kRouteBroadcast, 0, 0},
                                           RouteCase{"EveryoneReliable", 0, 2, kRouteBroadcast, 0, 0},
                                           RouteCase{"HostOrdered", 1, 1, kRouteRoomHost, 0, 0},
                                           RouteCase{"HostReliable", 1, 2, kRouteRoomHost, 0, 0},
                                           RouteCase{"DirectUnreliable", 3, 0, kRouteDirect, 3, 0},
                                           RouteCase{"DirectReliable", 3, 2, kRouteDirect, 3, 0},
                                           RouteCase{"AllButPeer", -3, 0, kRouteTargetMask, 0, 0x1},
                                           RouteCase{"AllButHost", -1, 2, kRouteTargetMask, 0, 0x4},
                                           RouteCase{"AllButSelf", -2, 1, kRouteTargetMask, 0, 0x5},
                                           RouteCase{"AllButStranger", -9, 0, kRouteTargetMask, 0, 0x5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MultiplayerSessionTest, UnreliablePacketMayFillTheUdpPayloadLimitExactly) {
    connect_test_context("me", descriptor_json(4100, 65536, 4101, 1200));
    receive_announcement(kNonce);
    // 1167 bytes fit and 1168 do not, so the peer-packet header takes the remaining 33 of the 1200
    // bytes.
    EXPECT_EQ(session().send_packet(0, pattern(1200 - 33), 0), SendPacketResult::ok);
    EXPECT_EQ(session().send_packet(0, pattern(1200 - 32), 0), SendPacketResult::invalid_parameter);
    EXPECT_EQ(session().send_packet(0, pattern(1200 - 33), 1), SendPacketResult::ok);
    // The refused send queues nothing, so only the two accepted sends are on UDP.
    ASSERT_EQ(udp->sent.size(), 2u);
    EXPECT_EQ(open_frame(udp->sent[0]).envelope.payload.size(), 1200u);
}

TEST_F(MultiplayerSessionTest, SixteenMiBReliablePacketGoesOutAs512Fragments) {
    connect_test_context("me", descriptor_json(4100, 65536));
    receive_announcement(kNonce);
    // 16777216 bytes in 32768-byte fragments gives 512 frames.
    const Bytes packet = pattern(16777216, 11);
    ASSERT_EQ(session().send_packet(0, packet, 2), SendPacketResult::ok);

    const std::vector<Bytes> sent = tcp->take_sent();
    ASSERT_EQ(sent.size(), 512u);
    EXPECT_TRUE(udp->sent.empty());
    Bytes joined;
    joined.reserve(packet.size());
    const OpenedFrame first = open_frame(sent[0]);
    for (size_t index = 0; index < sent.size(); ++index) {
        const OpenedFrame opened = open_frame(sent[index]);
        ASSERT_TRUE(opened.has_peer_packet);
        ASSERT_EQ(opened.header.fragment_index, index);
        ASSERT_EQ(opened.header.fragment_count, 512);
        ASSERT_EQ(opened.header.total_length, 16777216u);
        // Every fragment shares the first fragment's message id and sequence, and fragment_index
        // counts up from 0.
        ASSERT_EQ(opened.header.message_id, first.header.message_id);
        ASSERT_EQ(opened.header.sequence, first.header.sequence);
        ASSERT_EQ(opened.envelope.payload.size(), kPeerPacketHeaderBytes + 32768);
        joined.insert(joined.end(), opened.envelope.payload.begin() + kPeerPacketHeaderBytes,
                      opened.envelope.payload.end());
    }
    // Joining the fragment bodies in order gives back the packet exactly.
    EXPECT_TRUE(joined == packet);
}

// A reliable packet that does not fit the TCP queue whole is refused with
// nothing queued; sent again once there is room, it goes out whole, once.
TEST_F(MultiplayerSessionTest, AReliablePacketIsQueuedWholeOrNotAtAll) {
    connect_test_context("me", descriptor_json(4100, 65536));
    receive_announcement(kNonce);
    const Bytes packet = pattern(16777216, 5);
    // One frame short of the 512 fragments this packet needs.
    tcp->room_frames = 511;
    EXPECT_EQ(session().send_packet(0, packet, 2), SendPacketResult::queue_full);
    EXPECT_TRUE(tcp->sent.empty()) << "no fragment of a refused packet is queued";
    EXPECT_EQ(session().connection_status(), 2);
    // A refused reliable packet leaves the connection up and UDP free.
    EXPECT_EQ(session().send_packet(0, {1}, 0), SendPacketResult::ok) << "UDP is not held up";

    // Exactly enough room for all 512 fragments.
    tcp->room_frames = 512;
    session().poll();
    tcp->take_sent();
    ASSERT_EQ(session().send_packet(0, packet, 2), SendPacketResult::ok);
    const std::vector<Bytes> sent = tcp->take_sent();
    ASSERT_EQ(sent.size(), 512u);
    const uint32_t message_id = open_frame(sent[0]).header.message_id;
    for (size_t i = 0; i < sent.size(); ++i) {
        const OpenedFrame opened = open_frame(sent[i]);
        EXPECT_EQ(opened.header.message_id, message_id);
        EXPECT_EQ(opened.header.fragment_index, i);
    }

    // More than the queue could ever hold is refused as a bad parameter.
    tcp->room_frames = 100;
    // With room_never the queue can never take the packet, so it is refused as invalid_parameter
    // rather than queue_full.
    tcp->room_never = true;
    EXPECT_EQ(session().send_packet(0, packet, 2), SendPacketResult::invalid_parameter);
    EXPECT_TRUE(tcp->sent.empty());
}

TEST_F(MultiplayerSessionTest, SequencesAndMessageIdsOutliveTheConnection) {
    connect_test_context();
    receive_announcement(kNonce);
    ASSERT_EQ(session().send_packet(0, {1}, 0), SendPacketResult::ok);
    ASSERT_EQ(session().send_packet(0, {2}, 2), SendPacketResult::ok);
    session().close();
    connect_test_context();
    receive_announcement(kNonce);
    ASSERT_EQ(session().send_packet(0, {3}, 2), SendPacketResult::ok);
    ASSERT_EQ(tcp->sent.size(), 1u);
    const OpenedFrame opened = open_frame(tcp->sent[0]);
    // The third send overall carries sequence 3 and message id 3, counting the two sends of the
    // first connection, so neither counter restarts on close or connect.
    EXPECT_EQ(opened.header.sequence, 3u);
    EXPECT_EQ(opened.header.message_id, 3u);
}

struct SendFailureCase {
    const char* name;
    int64_t mode;
    const char* error;
};

void PrintTo(const SendFailureCase& value, std::ostream* out) { *out << value.name; }

class FullQueueTest : public MultiplayerSessionTest, public ::testing::WithParamInterface<SendFailureCase> {};

TEST_P(FullQueueTest, ReturnsBusyAndStaysConnected) {
    connect_test_context();
    receive_announcement(kNonce);
    // The mode picks the script to fail: TCP for reliable, UDP otherwise.
    std::shared_ptr<TransportScript> used = GetParam().mode == kTransferReliable ? tcp : udp;
    used->send_status = SendStatus::queue_full;
    used->send_error = GetParam().error;
    // A full queue gives queue_full, keeps status 2, and produces no report at the next poll.
    EXPECT_EQ(session().send_packet(0, {1, 2, 3}, GetParam().mode), SendPacketResult::queue_full);
    EXPECT_EQ(session().connection_status(), 2);
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(session().connection_status(), 2);

    used->send_status = SendStatus::ok;
    // Once the queue has room, the same send succeeds.
    EXPECT_EQ(session().send_packet(0, {1, 2, 3}, GetParam().mode), SendPacketResult::ok);
}

// The third case has unusual error text but the queue_full status, so the status alone makes it
// busy.
INSTANTIATE_TEST_SUITE_P(MultiplayerSession, FullQueueTest,
                         ::testing::Values(SendFailureCase{"Tcp", 2, "TCP send queue is full"},
                                           SendFailureCase{"Udp", 0, "UDP send queue is full (64 datagrams)"},
                                           SendFailureCase{"UdpWordedOtherwise", 0, "no room for now"}),
                         [](const auto& info) { return std::string(info.param.name); });

class SendErrorTest : public MultiplayerSessionTest, public ::testing::WithParamInterface<SendFailureCase> {};

TEST_P(SendErrorTest, EndsTheConnectionAndReportsItAtTheNextPoll) {
    connect_test_context();
    receive_announcement(kNonce);
    std::shared_ptr<TransportScript> used = GetParam().mode == kTransferReliable ? tcp : udp;
    used->send_status = SendStatus::not_connected;
    used->send_error = GetParam().error;
    // The failure is known at once: connection_error, status 0, and last_error holding the
    // transport's text, with both transports closed.
    EXPECT_EQ(session().send_packet(0, {1, 2, 3}, GetParam().mode), SendPacketResult::connection_error);
    EXPECT_EQ(session().connection_status(), 0);
    EXPECT_EQ(session().last_error(), GetParam().error);
    EXPECT_TRUE(recorder.events.empty()) << "reports come only from poll()";
    EXPECT_GE(tcp->closes, 1);
    EXPECT_GE(udp->closes, 1);
    // After the failure, sends are refused as on an unconnected session.
    EXPECT_EQ(session().send_packet(0, {1}, 0), SendPacketResult::invalid_parameter);

    const Event event = poll_one_event();
    EXPECT_EQ(event.kind, Kind::server_disconnected);
    EXPECT_EQ(event.message, GetParam().error);
    // The disconnect is reported only once.
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
    // The slot we had is still known until close().
    EXPECT_EQ(session().unique_id(), 2);
}

INSTANTIATE_TEST_SUITE_P(MultiplayerSession, SendErrorTest,
                         // The last case's words speak of a full queue, but the transport said
                         // it failed: the status decides, never the text.
                         ::testing::Values(SendFailureCase{"Tcp", 2, "TCP write failed: connection reset"},
                                           SendFailureCase{"Udp", 1, "UDP send failed"},
                                           SendFailureCase{"TcpFailureWordedAsFull", 2, "TCP send queue is full"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- receiving --------------------------------------------------------------

// Reliable data from a player who already has the nonce waits for our
// announcement and then comes in order; unreliable data of that time is
// dropped, and so is data of another session.
TEST_F(MultiplayerSessionTest, DataBeforeTheAnnouncementIsKeptIfReliableAndDeliveredAfterIt) {
    connect_test_context();
    const Bytes early{'e', 'a', 'r', 'l', 'y'};
    // Unreliable data that arrives before the announcement is dropped.
    udp->incoming.push_back(p2p_frame(3, peer_packet_bytes(data_header(0, kNonce, 5, 1), early)));
    // All three reliable frames are kept, including the one with another nonce, because the nonce
    // cannot be checked until the announcement arrives.
    tcp->incoming = {p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 2, 2), {'r', '1'})),
                     p2p_frame(3, peer_packet_bytes(data_header(2, kNonce + 1, 2, 3), {'x', 'x'})),
                     p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 2, 4), {'r', '2'}))};
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(session().peer_packets().early_counters().unreliable_dropped, 1u);
    EXPECT_EQ(session().peer_packets().early_counters().reliable_kept, 3u);

    // The announcement and a fresh reliable frame arrive together on TCP; the UDP frame comes in
    // the same poll.
    tcp->incoming = {p2p_frame(1, peer_packet_bytes(control_header(kPeerPacketHostAnnouncement, kNonce), {'{', '}'})),
                     p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 2, 5), {'r', '3'}))};
    const Bytes unreliable{'u', 'd', 'p'};
    udp->incoming.push_back(p2p_frame(3, peer_packet_bytes(data_header(0, kNonce, 3, 6), unreliable)));
    session().poll();
    const std::vector<Event> events = recorder.take();
    std::vector<std::string> seen;
    for (const Event& event : events) {
        // Each report becomes a label: "ready <slot>" for a presence report, otherwise the
        // packet's text.
        seen.push_back(event.kind == Kind::peer_ready ? "ready " + std::to_string(event.peer)
                                                      : std::string(event.packet.begin(), event.packet.end()));
    }
    // The host first, then the kept packets, then what came with the
    // announcement; TCP is drained before UDP.
    EXPECT_EQ(seen, (std::vector<std::string>{"ready 1", "ready 3", "r1", "r2", "r3", "udp"}));
    // The kept frame with the other nonce is dropped once the nonce is known, which leaves nothing
    // waiting.
    EXPECT_EQ(session().peer_packets().early_counters().reliable_dropped, 1u);
    EXPECT_EQ(session().peer_packets().early_packet_count(), 0u);
}

TEST_F(MultiplayerSessionTest, FramesThatAreNotPeerPacketsFromTheRoomAreIgnored) {
    connect_test_context();
    receive_announcement(kNonce);
    const Bytes payload{'h', 'i'};
    const Bytes packet = peer_packet_bytes(data_header(2, kNonce, 2), payload);

    // A custom message that carries a valid peer packet.
    DataPlaneEnvelope custom;
    custom.message_kind = kMessageKindCustom;
    custom.custom_type = "chat";
    custom.source_slot = 3;
    custom.payload = packet;
    Bytes custom_frame;
    std::string error;
    ASSERT_TRUE(encode_envelope(custom, custom_frame, error)) << error;
    DataPlaneEnvelope other_kind = custom;
    // The same envelope with message kind 5.
    other_kind.message_kind = 5;
    Bytes other_frame;
    ASSERT_TRUE(encode_envelope(other_kind, other_frame, error)) << error;

    tcp->incoming = {
        p2p_frame(5, packet),     // slot 5 is not in the room
        p2p_frame(64, packet),    // nor is 64
        custom_frame,             // a custom message carrying a peer packet
        other_frame,              // another kind
        Bytes{0xFF, 0x01, 0x02},  // not an envelope
        Bytes{},                  // nothing at all
        p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 2, 2), {'o', 'k'})),
    };
    session().poll();
    // Presence reports are removed, so only packet reports are counted.
    const std::vector<Event> events = without_ready(recorder.take());
    ASSERT_EQ(events.size(), 1u) << describe(events[0]);
    EXPECT_EQ(events[0].kind, Kind::packet);
    EXPECT_EQ(events[0].packet, (Bytes{'o', 'k'}));
    // Only the well-formed P2P frame from slot 3 is delivered; the rest are ignored without ending
    // the connection.
    EXPECT_EQ(events[0].peer, 3);
    EXPECT_EQ(session().connection_status(), 2);
}

TEST_F(MultiplayerSessionTest, HostDisconnectNoticeEndsTheConnection) {
    connect_test_context();
    receive_announcement(kNonce);
    tcp->incoming.push_back(
        p2p_frame(1, peer_packet_bytes(control_header(kPeerPacketDisconnectNotice, kNonce), {'{', '}'})));
    const Event event = poll_one_event();
    EXPECT_EQ(event.kind, Kind::server_disconnected);
    // The report uses the session's own text, which also becomes last_error.
    EXPECT_EQ(event.message, "Disconnected by multiplayer server");
    EXPECT_EQ(session().last_error(), "Disconnected by multiplayer server");
    EXPECT_EQ(session().connection_status(), 0);
    EXPECT_GE(tcp->closes, 1);
    EXPECT_GE(udp->closes, 1);

    // The slot is still known after the other side ended it, but not after close().
    EXPECT_EQ(session().unique_id(), 2);
    session().close();
    EXPECT_EQ(session().unique_id(), 0);
    EXPECT_EQ(session().connection_status(), 0);
    EXPECT_TRUE(session().peer_slots().empty());
    EXPECT_EQ(session().last_error(), "Disconnected by multiplayer server") << "close() keeps it";
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(MultiplayerSessionTest, PartialReliableMessagesExpireFromPoll) {
    connect_test_context();
    receive_announcement(kNonce);
    PeerPacketHeader header = data_header(2, kNonce, 10, 1);
    // The header promises two fragments but only one arrives, so a partial message stays open.
    header.fragment_count = 2;
    tcp->incoming.push_back(p2p_frame(3, peer_packet_bytes(header, pattern(5))));
    session().poll();
    ASSERT_EQ(session().peer_packets().reassembly().partial_count(), 1u);
    // One nanosecond past the lifetime, the next poll throws the partial message away.
    advance(kPartialMessageLifetimeNs + 1);
    session().poll();
    EXPECT_EQ(session().peer_packets().reassembly().partial_count(), 0u);
}

}  // namespace
}  // namespace zeq::network::testing
