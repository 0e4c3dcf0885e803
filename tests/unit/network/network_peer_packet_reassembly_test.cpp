// Reassembly of fragmented reliable packets: joining, the fragments that
// erase a message, the count and byte bounds, and expiry on a clock moved by hand.

#include <gtest/gtest.h>

#include <functional>

#include "network/peer_packet_reassembly.h"
#include "peer_packet_test_support.h"

namespace zeq::network {
namespace {

using namespace zeq::network::testing;

// The session is announced with this nonce and every fragment header carries it.
constexpr uint64_t kNonce = 77;

// Builds a reliable data header; message id, index, count and declared total length are what
// reassembly matches fragments on.
PeerPacketHeader fragment_header(uint32_t message_id, uint16_t index, uint16_t count, uint32_t total) {
    PeerPacketHeader header = data_header(kTransferReliable, kNonce, 0);
    header.message_id = message_id;
    header.fragment_index = index;
    header.fragment_count = count;
    header.total_length = total;
    return header;
}

class ReassemblyTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so `clock` and `owner` exist before `session` takes
    // them; the nonce is announced before any fragment arrives.
    ReassemblyTest() : owner(2), session(owner, clock.function(), [] { return 0u; }) { announce_to(session, kNonce); }

    // Sends one fragment through the session's normal receive path, so delivery ends up in
    // `owner.delivered`.
    void fragment(int32_t sender, uint32_t message_id, uint16_t index, uint16_t count, uint32_t total,
                  const Bytes& payload) {
        receive(session, sender, peer_packet(fragment_header(message_id, index, count, total), payload), true);
    }

    FakeClock clock;
    FakeOwner owner;
    PeerPacketSession session;
};

TEST_F(ReassemblyTest, JoinsFragmentsInIndexOrderWhateverTheArrivalOrder) {
    fragment(3, 9, 2, 3, 7, {6, 7});
    fragment(4, 9, 1, 2, 4, {3, 4});  // same id from another sender: its own message
    fragment(3, 9, 0, 3, 7, {1, 2, 3});
    // Sender 3's and sender 4's message 9 are separate entries; the 11 bytes are their declared
    // totals 7 + 4, reserved on the first fragment, not the 7 bytes received so far.
    EXPECT_EQ(session.reassembly().partial_count(), 2u);
    EXPECT_EQ(session.reassembly().reassembly_bytes(), 11u);
    EXPECT_TRUE(owner.delivered.empty());

    fragment(3, 9, 1, 3, 7, {4, 5});
    ASSERT_EQ(owner.delivered.size(), 1u);
    EXPECT_EQ(owner.delivered[0].packet, (Bytes{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(owner.delivered[0].sender, 3);
    EXPECT_EQ(owner.delivered[0].mode, kTransferReliable);
    EXPECT_EQ(session.reassembly().find(3, 9), nullptr);
    // Completing sender 3's message frees its 7 declared bytes, leaving sender 4's 4.
    EXPECT_EQ(session.reassembly().reassembly_bytes(), 4u);

    fragment(4, 9, 0, 2, 4, {1, 2});
    ASSERT_EQ(owner.delivered.size(), 2u);
    EXPECT_EQ(owner.delivered[1].packet, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(owner.delivered[1].sender, 4);
    EXPECT_EQ(session.reassembly().partial_count(), 0u);
    EXPECT_EQ(session.reassembly().reassembly_bytes(), 0u);
}

// The first fragment (index 0 of 3, total 6, two bytes) is stored; the
// second breaks the message, which is erased. Completing it afterwards
// with the remaining fragments must not deliver anything.
TEST_F(ReassemblyTest, AMismatchingOrRepeatedFragmentErasesTheMessage) {
    struct Case {
        const char* name;
        uint16_t index;
        uint16_t count;
        uint32_t total;
        Bytes payload;
    };
    // Each case breaks the message stored by its first fragment (index 0 of 3, total 6): a
    // repeated index, a different total, a different count, or more bytes than declared.
    const Case cases[] = {
        {"duplicate index", 0, 3, 6, {1, 2}},
        {"other total length", 1, 3, 8, {3, 4}},
        {"other fragment count", 1, 4, 6, {3, 4}},
        {"more bytes than the total", 1, 3, 6, {3, 4, 5, 6, 7}},
    };
    uint32_t message_id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++message_id;
        fragment(3, message_id, 0, 3, 6, {1, 2});
        ASSERT_NE(session.reassembly().find(3, message_id), nullptr);

        fragment(3, message_id, c.index, c.count, c.total, c.payload);
        EXPECT_EQ(session.reassembly().find(3, message_id), nullptr);
        EXPECT_EQ(session.reassembly().reassembly_bytes(), 0u);

        // The remaining fragments start a new entry without index 0, which cannot complete.
        fragment(3, message_id, 1, 3, 6, {3, 4});
        fragment(3, message_id, 2, 3, 6, {5, 6});
        EXPECT_TRUE(owner.delivered.empty());
        // reset clears the session, so the nonce is announced again before the next case.
        session.reset();
        announce_to(session, kNonce);
    }
}

TEST_F(ReassemblyTest, AllFragmentsButTooFewBytesAreDropped) {
    // Both fragments arrive, but 3 + 3 bytes fall short of the declared 10, so the message is
    // dropped and its reservation freed.
    fragment(3, 5, 0, 2, 10, {1, 2, 3});
    fragment(3, 5, 1, 2, 10, {4, 5, 6});
    EXPECT_TRUE(owner.delivered.empty());
    EXPECT_EQ(session.reassembly().partial_count(), 0u);
    EXPECT_EQ(session.reassembly().reassembly_bytes(), 0u);
}

TEST_F(ReassemblyTest, APartialMessageExpiresThirtySecondsAfterItsFirstFragment) {
    // Message 1 starts at 5 s, message 2 ten seconds later; the clock counts nanoseconds.
    clock.now = 5'000'000'000;
    fragment(3, 1, 0, 3, 3, {1});
    clock.now += 10'000'000'000;
    fragment(3, 2, 0, 2, 2, {1});
    fragment(3, 1, 1, 3, 3, {2});  // a later fragment does not extend the life

    // Age is measured from the first fragment, and exactly the lifetime still survives, while one
    // nanosecond more removes message 1 but not the younger message 2.
    clock.now = 5'000'000'000 + kPartialMessageLifetimeNs;
    session.expire();
    EXPECT_NE(session.reassembly().find(3, 1), nullptr) << "exactly 30 s is not yet too old";

    clock.now += 1;
    session.expire();
    EXPECT_EQ(session.reassembly().find(3, 1), nullptr);
    EXPECT_NE(session.reassembly().find(3, 2), nullptr);
    EXPECT_EQ(session.reassembly().reassembly_bytes(), 2u);

    // The missing fragment arriving late starts a message that cannot complete.
    fragment(3, 1, 2, 3, 3, {3});
    EXPECT_TRUE(owner.delivered.empty());

    // Past the lifetime again, both the late partial and message 2 expire, leaving nothing
    // reserved.
    clock.now += kPartialMessageLifetimeNs + 1;
    session.expire();
    EXPECT_EQ(session.reassembly().partial_count(), 0u);
    EXPECT_EQ(session.reassembly().reassembly_bytes(), 0u);
}

TEST(PeerPacketReassemblyLimitsTest, AtMost256MessagesArePending) {
    PeerPacketReassembly reassembly;
    Bytes packet;
    const Bytes one = {1};
    // Each message gets the first of two fragments, so none completes; add_fragment returns true
    // only when it fills `packet`, and the fifth argument is the arrival time.
    for (uint32_t id = 1; id <= kMaxPartialMessages; ++id) {
        ASSERT_FALSE(reassembly.add_fragment(3, fragment_header(id, 0, 2, 2), one.data(), 1, 0, packet));
    }
    ASSERT_EQ(reassembly.partial_count(), kMaxPartialMessages);

    // A new message is refused while the table is full, even from another sender.
    EXPECT_FALSE(reassembly.add_fragment(4, fragment_header(999, 0, 2, 2), one.data(), 1, 0, packet));
    EXPECT_EQ(reassembly.find(4, 999), nullptr);
    EXPECT_EQ(reassembly.partial_count(), kMaxPartialMessages);

    // Fragments of pending messages still get in, and completing one makes room.
    ASSERT_TRUE(reassembly.add_fragment(3, fragment_header(1, 1, 2, 2), one.data(), 1, 0, packet));
    EXPECT_EQ(packet, (Bytes{1, 1}));
    EXPECT_FALSE(reassembly.add_fragment(4, fragment_header(999, 0, 2, 2), one.data(), 1, 0, packet));
    EXPECT_NE(reassembly.find(4, 999), nullptr);
}

// Each message reserves its declared total; kMaxPeerPacketBytes plus kMaxPeerPacketBytes − 1
// leaves the budget one byte short of kMaxReassemblyBytes.
TEST(PeerPacketReassemblyLimitsTest, DeclaredSizesStayWithin32MiB) {
    PeerPacketReassembly reassembly;
    Bytes packet;
    const Bytes one = {1};
    ASSERT_FALSE(reassembly.add_fragment(3, fragment_header(1, 0, 2, kMaxPeerPacketBytes), one.data(), 1, 0, packet));
    ASSERT_FALSE(
        reassembly.add_fragment(4, fragment_header(1, 0, 2, kMaxPeerPacketBytes - 1), one.data(), 1, 10, packet));
    EXPECT_EQ(reassembly.reassembly_bytes(), kMaxReassemblyBytes - 1);

    // One byte is left: a message declaring 2 does not fit, one declaring 1 would.
    EXPECT_FALSE(reassembly.add_fragment(5, fragment_header(1, 0, 2, 2), one.data(), 1, 10, packet));
    EXPECT_EQ(reassembly.find(5, 1), nullptr);
    EXPECT_FALSE(reassembly.add_fragment(6, fragment_header(1, 0, 2, 1), one.data(), 1, 10, packet));
    EXPECT_NE(reassembly.find(6, 1), nullptr);
    EXPECT_EQ(reassembly.reassembly_bytes(), kMaxReassemblyBytes);

    // Expiry of the oldest frees its declared size.
    reassembly.expire(kPartialMessageLifetimeNs + 1);
    EXPECT_EQ(reassembly.find(3, 1), nullptr);
    EXPECT_EQ(reassembly.reassembly_bytes(), kMaxReassemblyBytes - kMaxPeerPacketBytes);
    EXPECT_FALSE(reassembly.add_fragment(5, fragment_header(1, 0, 2, 2), one.data(), 1, 10, packet));
    EXPECT_NE(reassembly.find(5, 1), nullptr);
}

}  // namespace
}  // namespace zeq::network
