// Receiving peer packets: every drop rule, the host announcement, the
// disconnect notice and the ordered-mode sequences.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "peer_packet_test_support.h"

namespace zeq::network {
namespace {

using namespace zeq::network::testing;

// Nonce the fixture announces; packets that must fail the nonce check use kNonce + 1, kNonce + 5
// or 0 instead.
constexpr uint64_t kNonce = 0x1122334455667788ull;

// Members are built in declaration order, so clock and owner exist before session, which takes
// both in the initializer list.
class ReceiveTest : public ::testing::Test {
protected:
    // The session plays slot 2, so slot 1 is the host and any packet whose sender is 2 counts as
    // our own; its random source always returns 0.
    ReceiveTest() : owner(2), session(owner, clock.function(), [] { return 0u; }) {}

    FakeClock clock;
    FakeOwner owner;
    PeerPacketSession session;
};

// The expected bytes are the magic 'Z','E','Q','G', the version at byte 4 (the drop case "version
// 2" edits it), kind and mode at bytes 5 and 6, two reserved bytes, then sequence, message id,
// fragment index, fragment count, total length and nonce in big-endian order: a 33-byte header
// followed by the payload 0xAA 0xBB.
TEST(PeerPacketHeaderTest, BuildsTheLayoutInNetworkOrder) {
    PeerPacketHeader header;
    header.kind = kPeerPacketData;
    header.transfer_mode = kTransferUnreliableOrdered;
    header.sequence = 0x01020304;
    header.message_id = 0x05060708;
    header.fragment_index = 0x090A;
    header.fragment_count = 0x0B0C;
    header.total_length = 0x0D0E0F10;
    header.session_nonce = 0x1112131415161718ull;
    const Bytes expected = {'Z',  'E',  'Q',  'G',  1,    3,    1,    0,    0,    0x01, 0x02, 0x03,
                            0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
                            0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0xAA, 0xBB};
    const Bytes built = peer_packet(header, {0xAA, 0xBB});
    EXPECT_EQ(built, expected);

    // The header is read back from a copy whose bytes 7 and 8 were overwritten, so every field
    // must still round-trip even though those bytes differ.
    PeerPacketHeader read;
    Bytes with_reserved = built;
    with_reserved[7] = 0xFF;  // reserved bytes are ignored on receipt
    with_reserved[8] = 0xFF;
    ASSERT_TRUE(read_peer_packet_header(with_reserved.data(), with_reserved.size(), read));
    EXPECT_EQ(read.kind, header.kind);
    EXPECT_EQ(read.transfer_mode, header.transfer_mode);
    EXPECT_EQ(read.sequence, header.sequence);
    EXPECT_EQ(read.message_id, header.message_id);
    EXPECT_EQ(read.fragment_index, header.fragment_index);
    EXPECT_EQ(read.fragment_count, header.fragment_count);
    EXPECT_EQ(read.total_length, header.total_length);
    EXPECT_EQ(read.session_nonce, header.session_nonce);

    // Never reads past the bytes it is given.
    EXPECT_FALSE(read_peer_packet_header(built.data(), 32, read));
    // A buffer of 32 bytes is one short of the 33-byte header and is refused, and a null buffer
    // with size 0 is refused in the same way.
    EXPECT_FALSE(read_peer_packet_header(nullptr, 0, read));
}

// Starting from a valid whole data packet from slot 3, each case changes one
// thing; the packet must then be dropped without any report.
struct DropCase {
    const char* name;
    // Changes the header or the payload before encoding; used for rules that concern field values
    // or payload length.
    std::function<void(PeerPacketHeader&, Bytes& payload)> edit_header;
    // Changes the encoded bytes afterwards; used for rules the header struct cannot express, such
    // as a truncated buffer, the magic or the version.
    std::function<void(Bytes& bytes)> edit_bytes;
    // Slot 3 is neither us (2) nor the host (1); the "own slot" case overrides it with 2.
    int32_t sender = 3;
    // false stands for arrival over UDP and true for TCP; "mode 0 over TCP" sets it so that an
    // unreliable header arrives on the reliable transport.
    bool reliable = false;
};

TEST_F(ReceiveTest, DataBreakingARuleIsDroppedSilently) {
    // With the nonce already known, valid data is delivered at once instead of being kept for a
    // later announcement.
    announce_to(session, kNonce);
    // The sender is ready (its data has been delivered before), as it is for
    // nearly every packet a game receives.
    receive(session, 3, peer_packet(data_header(kTransferUnreliable, kNonce, 1), {9}), false);
    ASSERT_EQ(owner.delivered.size(), 1u);
    // Clearing the deliveries here means the loop sees only what the cases themselves cause.
    owner.delivered.clear();
    // No-op edits for cases that need to change only the header or only the bytes.
    auto none = [](PeerPacketHeader&, Bytes&) {};
    auto raw = [](Bytes&) {};
    const DropCase cases[] = {
        {"32 bytes", none, [](Bytes& b) { b.resize(32); }},
        {"magic", none, [](Bytes& b) { b[3] = 'X'; }},
        {"version 2", none, [](Bytes& b) { b[4] = 2; }},
        {"mode 3", [](PeerPacketHeader& h, Bytes&) { h.transfer_mode = 3; }, raw},
        {"mode 2 over UDP", [](PeerPacketHeader& h, Bytes&) { h.transfer_mode = 2; }, raw},
        {"mode 0 over TCP", none, raw, 3, true},
        {"kind 2", [](PeerPacketHeader& h, Bytes&) { h.kind = 2; }, raw},
        {"kind 5", [](PeerPacketHeader& h, Bytes&) { h.kind = 5; }, raw},
        {"other nonce", [](PeerPacketHeader& h, Bytes&) { h.session_nonce = kNonce + 1; }, raw},
        {"nonce 0", [](PeerPacketHeader& h, Bytes&) { h.session_nonce = 0; }, raw},
        {"own slot", none, raw, 2},
        {"count 0", [](PeerPacketHeader& h, Bytes&) { h.fragment_count = 0; }, raw},
        {"count 4097",
         [](PeerPacketHeader& h, Bytes&) {
             // Index 0 stays valid, so the only broken rule is the count exceeding the
             // 4096-fragment limit.
             h.fragment_count = 4097;
             h.fragment_index = 0;
         },
         raw},
        {"index = count", [](PeerPacketHeader& h, Bytes&) { h.fragment_index = 1; }, raw},
        {"total 0", [](PeerPacketHeader& h, Bytes&) { h.total_length = 0; }, raw},
        {"total above 16 MiB", [](PeerPacketHeader& h, Bytes&) { h.total_length = kMaxPeerPacketBytes + 1; }, raw},
        {"whole, and above 16 MiB",
         [](PeerPacketHeader& h, Bytes& p) {
             // Payload and total grow together to one byte past the limit, so the packet is
             // otherwise consistent and only the size of the whole packet is wrong.
             p.resize(kMaxPeerPacketBytes + 1);
             h.total_length = kMaxPeerPacketBytes + 1;
         },
         raw},
        {"no payload", [](PeerPacketHeader&, Bytes& p) { p.clear(); }, raw},
        {"payload above total", [](PeerPacketHeader& h, Bytes&) { h.total_length = 3; }, raw},
        {"whole packet shorter than total", [](PeerPacketHeader& h, Bytes&) { h.total_length = 5; }, raw},
        {"fragmented unreliable", [](PeerPacketHeader& h, Bytes&) { h.fragment_count = 2; }, raw},
        {"fragmented ordered",
         [](PeerPacketHeader& h, Bytes&) {
             // Ordered mode also refuses fragments, not only plain unreliable mode.
             h.fragment_count = 2;
             h.transfer_mode = kTransferUnreliableOrdered;
         },
         raw},
    };
    // All cases share one session; each must leave deliveries, ended connections and partial
    // reassemblies empty, so a case that slips through fails under its own trace name.
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload = {1, 2, 3, 4};
        // Base packet: a whole unreliable data packet (fragment 0 of 1) with total 4 and the
        // current nonce. For example, "payload above total" keeps the 4 payload bytes but sets
        // total 3, and "index = count" sets index 1 when the count is 1.
        PeerPacketHeader header = data_header(kTransferUnreliable, kNonce, payload.size());
        c.edit_header(header, payload);
        Bytes bytes = peer_packet(header, payload);
        c.edit_bytes(bytes);
        receive(session, c.sender, bytes, c.reliable);
        EXPECT_TRUE(owner.delivered.empty());
        EXPECT_TRUE(owner.ended.empty());
        // A dropped first fragment must not leave a reassembly buffer behind, even when only a
        // later check refuses it.
        EXPECT_EQ(session.reassembly().partial_count(), 0u);
    }
    // The unchanged packet is delivered, so each case failed for its own reason.
    receive(session, 3, peer_packet(data_header(kTransferUnreliable, kNonce, 4), {1, 2, 3, 4}), false);
    ASSERT_EQ(owner.delivered.size(), 1u);
    EXPECT_EQ(owner.delivered[0].packet, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(owner.delivered[0].sender, 3);
    // The mode reported to the owner is the header's transfer mode.
    EXPECT_EQ(owner.delivered[0].mode, kTransferUnreliable);
}

// Data from a sender without the nonce (0) is dropped; data that carries a
// nonce before ours is known waits for the announcement if it is reliable.
TEST_F(ReceiveTest, DataBeforeTheHostAnnouncementIsKeptOnlyIfReliable) {
    // A packet carrying nonce 0 is dropped even though it is reliable and arrives before any
    // announcement.
    receive(session, 3, peer_packet(data_header(kTransferReliable, 0, 3), {7, 8, 9}), true);
    // A reliable packet with a nonzero nonce is kept, since the session cannot judge its nonce
    // yet.
    receive(session, 3, peer_packet(data_header(kTransferReliable, kNonce, 3), {7, 8, 9}), true);
    receive(session, 3, peer_packet(data_header(kTransferUnreliable, kNonce, 3), {1, 2, 3}), false);
    EXPECT_TRUE(owner.delivered.empty());
    // The unreliable packet with the nonce is not kept; it is counted as dropped.
    EXPECT_EQ(session.early_counters().unreliable_dropped, 1u);

    // Learning the nonce replays the kept packet, whose nonce matches.
    announce_to(session, kNonce);
    ASSERT_EQ(owner.delivered.size(), 1u);
    EXPECT_EQ(owner.delivered[0].packet, (Bytes{7, 8, 9}));
    // Slot 1 becomes ready when its announcement is learned, and slot 3 when its kept data is
    // delivered.
    EXPECT_EQ(owner.ready, (std::vector<int32_t>{1, 3}));
    // After the announcement, nonce 0 is still refused and nothing new is delivered.
    receive(session, 3, peer_packet(data_header(kTransferReliable, 0, 3), {7, 8, 9}), true);
    EXPECT_EQ(owner.delivered.size(), 1u);
    receive(session, 3, peer_packet(data_header(kTransferReliable, kNonce, 3), {4, 5, 6}), true);
    ASSERT_EQ(owner.delivered.size(), 2u);
    EXPECT_EQ(owner.delivered[1].mode, kTransferReliable);
}

TEST_F(ReceiveTest, KeptDataIsBoundedInCount) {
    // kMaxEarlyPackets + 2 kept-eligible packets: the last two exceed the cap and are counted as
    // reliable drops, so the replay delivers exactly the cap.
    for (size_t i = 0; i < kMaxEarlyPackets + 2; ++i) {
        receive(session, 3, peer_packet(data_header(kTransferReliable, kNonce, 1), {1}), true);
    }
    EXPECT_EQ(session.early_packet_count(), kMaxEarlyPackets);
    EXPECT_EQ(session.early_counters().reliable_dropped, 2u);
    announce_to(session, kNonce);
    EXPECT_EQ(owner.delivered.size(), kMaxEarlyPackets);
}

TEST(PeerPacketAnnouncementReceiveTest, OnlyTheHostOverTcpSetsTheNonce) {
    struct Case {
        const char* name;
        int32_t own_slot;
        int32_t sender;
        bool reliable;
        uint8_t mode;
        uint64_t nonce;
        bool learned;
    };
    // Only the first case learns the nonce; each other case breaks a single condition: the sender
    // is not slot 1, the transport is UDP, the mode is not reliable, the nonce is 0, or the
    // receiver is itself the host.
    const Case cases[] = {
        {"from the host over TCP", 2, 1, true, kTransferReliable, kNonce, true},
        {"from slot 2", 3, 2, true, kTransferReliable, kNonce, false},
        {"mode 2 over UDP", 2, 1, false, kTransferReliable, kNonce, false},
        {"mode 0 over UDP", 2, 1, false, kTransferUnreliable, kNonce, false},
        {"nonce 0", 2, 1, true, kTransferReliable, 0, false},
        {"we are the host", 1, 1, true, kTransferReliable, kNonce, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh owner and session for each case, so a nonce learned in one case cannot carry
        // over into the next.
        FakeOwner owner(c.own_slot);
        FakeClock clock;
        PeerPacketSession session(owner, clock.function(), [] { return 0u; });
        PeerPacketHeader header = control_header(kPeerPacketHostAnnouncement, c.nonce);
        header.transfer_mode = c.mode;
        header.sequence = 99;  // sequence, ids and payload are not looked at
        header.message_id = 42;
        receive(session, c.sender, peer_packet(header, {'x'}), c.reliable);
        // A session that did not learn keeps nonce 0.
        EXPECT_EQ(session.session_nonce(), c.learned ? c.nonce : 0u);
    }
}

TEST_F(ReceiveTest, ALaterAnnouncementReplacesTheNonce) {
    announce_to(session, kNonce);
    // The second announcement replaces the nonce; data with the first nonce is then dropped
    // outright rather than kept as early data.
    announce_to(session, kNonce + 5);
    receive(session, 3, peer_packet(data_header(kTransferReliable, kNonce, 1), {1}), true);
    EXPECT_TRUE(owner.delivered.empty());
}

TEST(PeerPacketDisconnectNoticeTest, EndsTheConnectionOnlyForTheCurrentSession) {
    struct Case {
        const char* name;
        bool announced;
        int32_t sender;
        bool reliable;
        uint64_t nonce;
        bool ends;
    };
    // Only the first case ends the connection; each other case changes one of nonce, announcement,
    // sender or transport.
    const Case cases[] = {
        {"matching nonce from the host", true, 1, true, kNonce, true},
        {"other nonce", true, 1, true, kNonce + 1, false},
        {"before the announcement, nonce 0", false, 1, true, 0, false},
        {"from slot 3", true, 3, true, kNonce, false},
        {"over UDP", true, 1, false, kNonce, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOwner owner(2);
        FakeClock clock;
        PeerPacketSession session(owner, clock.function(), [] { return 0u; });
        if (c.announced) {
            announce_to(session, kNonce);
        }
        PeerPacketHeader header = control_header(kPeerPacketDisconnectNotice, c.nonce);
        // For the UDP case the mode is switched to unreliable as well, so the header matches its
        // transport.
        if (!c.reliable) {
            header.transfer_mode = kTransferUnreliable;
        }
        receive(session, c.sender, peer_packet(header, {'{', '}'}), c.reliable);
        if (c.ends) {
            ASSERT_EQ(owner.ended.size(), 1u);
            // The ending is reported as remote, with this fixed message.
            EXPECT_EQ(owner.ended[0].message, "Disconnected by multiplayer server");
            EXPECT_TRUE(owner.ended[0].remote);
        } else {
            EXPECT_TRUE(owner.ended.empty());
        }
    }
}

TEST_F(ReceiveTest, OrderedPacketsMustRaiseTheSendersSequence) {
    announce_to(session, kNonce);
    struct Step {
        int32_t sender;
        uint32_t sequence;
        bool delivered;
    };
    // Each sender keeps its own highest accepted sequence, and a packet must be strictly above it:
    // slot 3 accepts 5, 6 and 7 and refuses 0, the repeated 5 and 4, while slot 4 accepts 1 once.
    // Four of the eight steps deliver.
    const Step steps[] = {
        {3, 0, false},                                                            // 0 is never above the starting point
        {3, 5, true},  {3, 5, false}, {3, 4, false}, {3, 6, true}, {4, 1, true},  // each sender has its own sequence
        {3, 7, true},  {4, 1, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "slot " << step.sender << " seq " << step.sequence);
        const size_t before = owner.delivered.size();
        // The one-byte payload is the low byte of the sequence, so each delivered packet can be
        // told apart.
        receive(session, step.sender,
                peer_packet(data_header(kTransferUnreliableOrdered, kNonce, 1, step.sequence),
                            {static_cast<uint8_t>(step.sequence)}),
                false);
        EXPECT_EQ(owner.delivered.size(), before + (step.delivered ? 1 : 0));
    }
    // The last delivery is slot 3's sequence 7, reported in ordered mode.
    EXPECT_EQ(owner.delivered.back().mode, kTransferUnreliableOrdered);

    // Unordered modes do not look at sequences.
    receive(session, 3, peer_packet(data_header(kTransferUnreliable, kNonce, 1, 1), {1}), false);
    receive(session, 3, peer_packet(data_header(kTransferReliable, kNonce, 1, 1), {1}), true);
    // The four ordered deliveries plus the two unordered ones; both unordered packets carry
    // sequence 1, which is below slot 3's stored 7, and are delivered anyway.
    EXPECT_EQ(owner.delivered.size(), 6u);
    // The unordered packets leave slot 3's stored sequence at 7.
    EXPECT_EQ(session.ordered_sequences().last_accepted(3), 7u);
}

TEST_F(ReceiveTest, AnOrderedSequenceCountsEvenWhenItsPacketIsDropped) {
    announce_to(session, kNonce);
    // Sequence 10 passes the sequence check, and the packet then fails on total 0, yet 10 is
    // recorded as accepted.
    PeerPacketHeader bad = data_header(kTransferUnreliableOrdered, kNonce, 1, 10);
    bad.total_length = 0;  // fails after the sequence check
    receive(session, 3, peer_packet(bad, {1}), false);
    PeerPacketHeader fragmented = data_header(kTransferUnreliableOrdered, kNonce, 1, 11);
    // The fragmented ordered packet is refused in the same way, but its sequence 11 is recorded
    // too.
    fragmented.fragment_count = 2;
    receive(session, 3, peer_packet(fragmented, {1}), false);
    PeerPacketHeader wrong_nonce = data_header(kTransferUnreliableOrdered, kNonce + 1, 1, 50);
    receive(session, 3, peer_packet(wrong_nonce, {1}), false);  // fails before: not stored

    // Resent, 10 and 11 are not above the stored 11 and are dropped. Had the wrong-nonce 50 been
    // stored, 12 would be dropped as well.
    for (uint32_t sequence : {10u, 11u}) {
        receive(session, 3, peer_packet(data_header(kTransferUnreliableOrdered, kNonce, 1, sequence), {1}), false);
    }
    EXPECT_TRUE(owner.delivered.empty());
    receive(session, 3, peer_packet(data_header(kTransferUnreliableOrdered, kNonce, 1, 12), {1}), false);
    EXPECT_EQ(owner.delivered.size(), 1u);
}

TEST_F(ReceiveTest, ResetForgetsTheSessionButNotTheSequences) {
    announce_to(session, kNonce);
    // Slot 3's ordered sequence reaches 20, and that packet is delivered (count 1).
    receive(session, 3, peer_packet(data_header(kTransferUnreliableOrdered, kNonce, 1, 20), {1}), false);
    PeerPacketHeader first = data_header(kTransferReliable, kNonce, 1);
    // First fragment of two with total 2: it leaves one partial reassembly for reset to clear.
    first.fragment_count = 2;
    first.total_length = 2;
    receive(session, 3, peer_packet(first, {1}), true);
    ASSERT_EQ(session.reassembly().partial_count(), 1u);

    session.reset();
    EXPECT_EQ(session.session_nonce(), 0u);
    EXPECT_EQ(session.reassembly().partial_count(), 0u);
    EXPECT_EQ(session.reassembly().reassembly_bytes(), 0u);

    announce_to(session, kNonce);
    // Sequence 20 again is not above the stored 20 and is dropped, so the count stays 1: the
    // sequences survived the reset.
    receive(session, 3, peer_packet(data_header(kTransferUnreliableOrdered, kNonce, 1, 20), {1}), false);
    EXPECT_EQ(owner.delivered.size(), 1u);
    receive(session, 3, peer_packet(data_header(kTransferUnreliableOrdered, kNonce, 1, 21), {1}), false);
    EXPECT_EQ(owner.delivered.size(), 2u);
}

}  // namespace
}  // namespace zeq::network

namespace zeq::network::testing {
namespace {

// Nonce that joiner cases learn through announce_to.
constexpr uint64_t kRoomNonce = 0xFEEDFACE00000001ull;

// What one presence packet makes a player send and report.
struct PresenceCase {
    const char* name;
    int32_t own_slot;
    uint64_t own_nonce;  // 0: none yet
    uint8_t kind;        // presence or answer
    int32_t sender;
    uint64_t packet_nonce;
    bool reliable;
    uint8_t sent_kind;  // 0: nothing sent
    // Route of the envelope sent in reply; checked only when something is sent.
    uint8_t sent_route;
    // Slots the owner is told are ready, in the order reported.
    std::vector<int32_t> ready;
};

// gtest finds this through argument-dependent lookup and prints the case by its name instead of
// dumping its bytes.
void PrintTo(const PresenceCase& value, std::ostream* out) { *out << value.name; }

class PresenceTest : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(PresenceTest, AnswersAndReports) {
    const PresenceCase& c = GetParam();
    FakeClock clock;
    FakeOwner owner(c.own_slot);
    // The nonzero random value feeds the nonce that start_hosting chooses for the host cases.
    PeerPacketSession session(owner, clock.function(), [] { return 0x1234u; });
    if (c.own_slot == 1) {
        // The host chooses its own nonce; a joiner with own_nonce learns it through an
        // announcement; otherwise the session has none.
        session.start_hosting();
    } else if (c.own_nonce != 0) {
        announce_to(session, c.own_nonce);
    }
    const uint64_t own_nonce = session.session_nonce();
    // Clearing removes what setup caused (the announcement or presence it sent, slot 1 becoming
    // ready), so only the reaction to the single packet below is checked.
    owner.reliable.clear();
    owner.ready.clear();
    // In host cases a 1 resolves to the nonce start_hosting chose, not to kRoomNonce.
    const uint64_t packet_nonce = c.packet_nonce == 1 ? own_nonce : c.packet_nonce;

    receive(session, c.sender, peer_packet(control_header(c.kind, packet_nonce), {'{', '}'}), c.reliable);

    EXPECT_EQ(owner.ready, c.ready);
    if (c.sent_kind == 0) {
        EXPECT_TRUE(owner.reliable.empty());
    } else {
        ASSERT_EQ(owner.reliable.size(), 1u);
        PeerPacketHeader header;
        // open_frame splits a sent frame into its data-plane envelope and the peer header inside
        // it.
        const DataPlaneEnvelope envelope = open_frame(owner.reliable[0], header);
        EXPECT_EQ(header.kind, c.sent_kind);
        EXPECT_EQ(header.session_nonce, own_nonce);
        EXPECT_EQ(envelope.route_kind, c.sent_route);
        // target_slot is only checked for direct routes.
        if (c.sent_route == kRouteDirect) {
            EXPECT_EQ(envelope.target_slot, c.sender);
        }
    }
    // None of the presence cases may end the connection.
    EXPECT_TRUE(owner.ended.empty());
}

// packet_nonce 1 stands for "the player's own nonce".
INSTANTIATE_TEST_SUITE_P(
    PeerPacket, PresenceTest,
    ::testing::Values(
        PresenceCase{"HostAnswersANewcomerWithItsAnnouncement",
                     1,
                     0,
                     kPeerPacketPresence,
                     3,
                     0,
                     true,
                     kPeerPacketHostAnnouncement,
                     kRouteDirect,
                     {}},
        PresenceCase{"HostAnswersAStaleNonceWithItsAnnouncement",
                     1,
                     0,
                     kPeerPacketPresence,
                     3,
                     99,
                     true,
                     kPeerPacketHostAnnouncement,
                     kRouteDirect,
                     {}},
        PresenceCase{"HostCountsAPlayerWithItsNonceAsReady", 1, 0, kPeerPacketPresence, 3, 1, true, 0, 0, {3}},
        PresenceCase{"HostIgnoresPresenceOverUdp", 1, 0, kPeerPacketPresence, 3, 0, false, 0, 0, {}},
        PresenceCase{"JoinerAnswersAPlayerWithTheNonce",
                     2,
                     kRoomNonce,
                     kPeerPacketPresence,
                     3,
                     1,
                     true,
                     kPeerPacketPresenceAnswer,
                     kRouteDirect,
                     {3}},
        PresenceCase{"JoinerIgnoresAPlayerWithoutTheNonce", 2, kRoomNonce, kPeerPacketPresence, 3, 0, true, 0, 0, {}},
        PresenceCase{"JoinerWithoutTheNonceIgnoresPresence", 2, 0, kPeerPacketPresence, 3, kRoomNonce, true, 0, 0, {}},
        PresenceCase{
            "AnswerWithTheNonceMakesItsSenderReady", 2, kRoomNonce, kPeerPacketPresenceAnswer, 3, 1, true, 0, 0, {3}},
        PresenceCase{"AnswerWithAnotherNonceIsIgnored", 2, kRoomNonce, kPeerPacketPresenceAnswer, 3, 5, true, 0, 0, {}},
        PresenceCase{"AnswerOverUdpIsIgnored", 2, kRoomNonce, kPeerPacketPresenceAnswer, 3, 1, false, 0, 0, {}},
        PresenceCase{"OwnPresenceIsIgnored", 2, kRoomNonce, kPeerPacketPresence, 2, 1, true, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A joiner asks the host at connect, and on learning the nonce says so to
// everyone before the owner releases its held packets and hears of the host.
TEST(PresenceOrderTest, JoinerAsksAtConnectAndBroadcastsTheNonceItLearns) {
    FakeClock clock;
    FakeOwner owner(2);
    PeerPacketSession session(owner, clock.function(), [] { return 0u; });
    // Joining sends one presence with nonce 0, routed to the room host.
    session.start_joining();
    ASSERT_EQ(owner.reliable.size(), 1u);
    PeerPacketHeader header;
    DataPlaneEnvelope envelope = open_frame(owner.reliable[0], header);
    EXPECT_EQ(header.kind, kPeerPacketPresence);
    EXPECT_EQ(header.session_nonce, 0u);
    EXPECT_EQ(envelope.route_kind, kRouteRoomHost);

    owner.reliable.clear();
    // Learning the nonce broadcasts a presence carrying it, tells the owner once, and reports the
    // host (slot 1) ready.
    announce_to(session, kRoomNonce);
    ASSERT_EQ(owner.reliable.size(), 1u);
    envelope = open_frame(owner.reliable[0], header);
    EXPECT_EQ(header.kind, kPeerPacketPresence);
    EXPECT_EQ(header.session_nonce, kRoomNonce);
    EXPECT_EQ(envelope.route_kind, kRouteBroadcast);
    EXPECT_EQ(owner.nonces_learned, 1);
    EXPECT_EQ(owner.ready, (std::vector<int32_t>{1}));

    // The host's later rounds change nothing.
    announce_to(session, kRoomNonce);
    EXPECT_EQ(owner.reliable.size(), 1u);
    EXPECT_EQ(owner.nonces_learned, 1);
    EXPECT_EQ(owner.ready.size(), 1u);

    // A player that left must say it is there again.
    receive(session, 3, peer_packet(control_header(kPeerPacketPresenceAnswer, kRoomNonce), {'{', '}'}), true);
    // forget_peer clears slot 3's readiness even though it had answered earlier.
    session.forget_peer(3);
    EXPECT_FALSE(session.is_ready(3));
    // Reliable data with the nonce both delivers and reports slot 3 ready again; a second presence
    // is not needed.
    receive(session, 3, peer_packet(data_header(kTransferReliable, kRoomNonce, 1), {1}), true);
    EXPECT_EQ(owner.ready, (std::vector<int32_t>{1, 3, 3})) << "data with the nonce counts as presence";
    EXPECT_EQ(owner.delivered.size(), 1u);
}

// Our own control packets and a full send queue: the packet waits (once
// per kind and target) and the connection stays up; it leaves with the
// queue's next room, and only then does an answered player count as ready.
struct WaitingControlCase {
    const char* name;
    int32_t own_slot;
    uint64_t packet_nonce;  // 1 stands for the room's nonce
    int presences;          // how often player 3 says it is there while the queue is full
    bool leaves;            // player 3 leaves before the queue has room again
    uint8_t sent_kind;      // what goes out to player 3 afterwards; 0: nothing
    // Slots reported ready once the queue has room again.
    std::vector<int32_t> ready;
};

void PrintTo(const WaitingControlCase& value, std::ostream* out) { *out << value.name; }

class WaitingControlTest : public ::testing::TestWithParam<WaitingControlCase> {};

TEST_P(WaitingControlTest, AFullQueueDelaysTheControlPacketWithoutEndingTheConnection) {
    const WaitingControlCase& c = GetParam();
    FakeClock clock;
    FakeOwner owner(c.own_slot);
    // The nonzero random value feeds the host's nonce.
    PeerPacketSession session(owner, clock.function(), [] { return 0x1234u; });
    if (c.own_slot == 1) {
        session.start_hosting();
    } else {
        announce_to(session, kRoomNonce);
    }
    const uint64_t nonce = session.session_nonce();
    owner.reliable.clear();
    owner.ready.clear();
    // With no sends accepted and status queue_full, every control send is refused as a full queue.
    owner.accept_sends = 0;
    owner.send_status = SendStatus::queue_full;
    owner.send_error = "TCP transport send queue is full";

    // Host cases use 0, the nonce of a newcomer, so the host owes an announcement rather than an
    // answer.
    const uint64_t packet_nonce = c.packet_nonce == 1 ? nonce : c.packet_nonce;
    // Repeated presences from slot 3 must still leave a single waiting packet for that kind and
    // target.
    for (int i = 0; i < c.presences; ++i) {
        receive(session, 3, peer_packet(control_header(kPeerPacketPresence, packet_nonce), {'{', '}'}), true);
    }
    session.send_waiting_controls();  // still no room
    EXPECT_TRUE(owner.ended.empty()) << owner.ended[0].message;
    // An answered player is not ready while its answer is still waiting.
    EXPECT_TRUE(owner.ready.empty());
    EXPECT_TRUE(session.controls_waiting());
    if (c.leaves) {
        session.forget_peer(3);
    }

    // SIZE_MAX lets every further send through.
    owner.accept_sends = SIZE_MAX;
    session.send_waiting_controls();
    EXPECT_FALSE(session.controls_waiting());
    EXPECT_TRUE(owner.ended.empty());
    // A joiner reports slot 3 ready only after its answer has left; a host answering a newcomer
    // with its announcement reports no one.
    EXPECT_EQ(owner.ready, c.ready);
    if (c.sent_kind == 0) {
        EXPECT_TRUE(owner.reliable.empty());
        return;
    }
    ASSERT_EQ(owner.reliable.size(), 1u) << "one packet per kind and target";
    PeerPacketHeader header;
    const DataPlaneEnvelope envelope = open_frame(owner.reliable[0], header);
    EXPECT_EQ(header.kind, c.sent_kind);
    EXPECT_EQ(header.session_nonce, nonce);
    EXPECT_EQ(envelope.route_kind, kRouteDirect);
    EXPECT_EQ(envelope.target_slot, 3);
}

INSTANTIATE_TEST_SUITE_P(
    PeerPacket, WaitingControlTest,
    ::testing::Values(
        WaitingControlCase{"PlayerAnswersOnceThereIsRoom", 2, 1, 2, false, kPeerPacketPresenceAnswer, {3}},
        WaitingControlCase{"HostAnnouncesOnceThereIsRoom", 1, 0, 2, false, kPeerPacketHostAnnouncement, {}},
        WaitingControlCase{"NothingIsOwedToAPlayerWhoLeft", 2, 1, 1, true, 0, {}},
        WaitingControlCase{"NoAnnouncementForAPlayerWhoLeft", 1, 0, 1, true, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A joiner that learns the nonce with a full queue goes on as it would have:
// the host is ready and the owner may release what it held; its presence
// leaves first once there is room. Failures other than a full queue still
// end the connection.
TEST(WaitingControlOrderTest, ALearnedNonceGoesOnAndThePresenceFollowsWithRoom) {
    FakeClock clock;
    FakeOwner owner(2);
    PeerPacketSession session(owner, clock.function(), [] { return 0u; });
    // The queue is full before joining, so the presence to the host has to wait.
    owner.accept_sends = 0;
    owner.send_status = SendStatus::queue_full;
    session.start_joining();
    // The nonce is learned anyway: the host is ready, the owner is told once, and the connection
    // stays up although the broadcast cannot go out either.
    announce_to(session, kRoomNonce);
    EXPECT_TRUE(owner.ended.empty());
    EXPECT_EQ(owner.nonces_learned, 1);
    EXPECT_EQ(owner.ready, (std::vector<int32_t>{1}));

    owner.accept_sends = SIZE_MAX;
    // Once there is room, both waiting presences leave in the order they were queued: the one to
    // the room host first, then the broadcast.
    session.send_waiting_controls();
    ASSERT_EQ(owner.reliable.size(), 2u);
    PeerPacketHeader header;
    EXPECT_EQ(open_frame(owner.reliable[0], header).route_kind, kRouteRoomHost);
    EXPECT_EQ(header.kind, kPeerPacketPresence);
    EXPECT_EQ(open_frame(owner.reliable[1], header).route_kind, kRouteBroadcast);
    EXPECT_EQ(header.kind, kPeerPacketPresence);
    EXPECT_EQ(header.session_nonce, kRoomNonce);

    owner.accept_sends = 0;
    // not_connected is a failure other than a full queue, so failing to answer slot 3's presence
    // ends the connection with the owner's error text.
    owner.send_status = SendStatus::not_connected;
    owner.send_error = "TCP transport is not connected";
    receive(session, 3, peer_packet(control_header(kPeerPacketPresence, kRoomNonce), {'{', '}'}), true);
    ASSERT_EQ(owner.ended.size(), 1u);
    EXPECT_EQ(owner.ended[0].message, "TCP transport is not connected");
}

// Reliable data that waited for the announcement is delivered only from
// players still in the room: their leaving drops it, and the replay asks
// the owner's roster as well.
struct KeptDataCase {
    const char* name;
    bool forgotten;   // the session heard that player 3 left
    bool off_roster;  // the owner's roster no longer holds player 3
};

void PrintTo(const KeptDataCase& value, std::ostream* out) { *out << value.name; }

class KeptDataOfALeaverTest : public ::testing::TestWithParam<KeptDataCase> {};

TEST_P(KeptDataOfALeaverTest, IsNeverDeliveredNorMakesItsSenderReady) {
    const KeptDataCase& c = GetParam();
    FakeClock clock;
    FakeOwner owner(2);
    PeerPacketSession session(owner, clock.function(), [] { return 0u; });
    // Both packets are kept, since no nonce is known yet.
    receive(session, 3, peer_packet(data_header(kTransferReliable, kRoomNonce, 2), {3, 3}), true);
    receive(session, 4, peer_packet(data_header(kTransferReliable, kRoomNonce, 2), {4, 4}), true);
    ASSERT_EQ(session.early_packet_count(), 2u);
    if (c.forgotten) {
        session.forget_peer(3);
    }
    if (c.off_roster) {
        // The owner's list of slots that left stands for its roster.
        owner.left.push_back(3);
    }
    announce_to(session, kRoomNonce);
    // Only slot 4's kept data makes a slot ready; slot 3 never does.
    EXPECT_EQ(owner.ready, (std::vector<int32_t>{1, 4}));
    ASSERT_EQ(owner.delivered.size(), 1u);
    EXPECT_EQ(owner.delivered[0].sender, 4);
    EXPECT_EQ(owner.delivered[0].packet, (Bytes{4, 4}));
    // The leaver's packet is discarded, not left in the kept store.
    EXPECT_EQ(session.early_packet_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PeerPacket, KeptDataOfALeaverTest,
                         ::testing::Values(KeptDataCase{"Forgotten", true, false},
                                           KeptDataCase{"OffTheRoster", false, true}, KeptDataCase{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zeq::network::testing
