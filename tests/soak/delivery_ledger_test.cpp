// The rules the soak judges delivery by: which reliable packets must arrive,
// when a loss is excused by a leave, and what counts as a broken delivery.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery_ledger.h"
#include "soak_packet.h"

namespace zeq::soak {
namespace {

// One second in the ledger's Nanos clock; every time in these tests is built from it.
constexpr Nanos kSecond = 1000000000;
// The grace the ledger is built with. The link cases show a leave within it excusing an
// undelivered packet, while a leave a whole grace after the send does not.
constexpr Nanos kGrace = 15 * kSecond;
// The nonce every player in the fixture publishes. Views with another nonce, or with nonce 0, stop
// the receiver from having to accept a packet.
constexpr uint64_t kNonce = 7;

// Builds a connected view with the given peers and nonce, the shape of a player who can take
// reliable packets from each listed peer. A default PlayerView stands for a player who has left.
PlayerView view(std::set<int> peers, uint64_t nonce = kNonce) {
    PlayerView v;
    v.connected = true;
    v.nonce = nonce;
    v.peers = std::move(peers);
    return v;
}

// Players 0, 1 and 2 of one room, connected, with the same nonce, each
// accepting the other two.
class LedgerTest : public ::testing::Test {
protected:
    // All three views are published before any send, so every link between the three players
    // stands when a test starts.
    void SetUp() override {
        ledger.publish(0, view({1, 2}), now);
        ledger.publish(1, view({0, 2}), now);
        ledger.publish(2, view({0, 1}), now);
    }

    // Tells the ledger first and then builds the bytes, so the ledger already expects the packet
    // when the test hands it to received(). The 2 is the same mode that received() is given for
    // these packets.
    std::vector<uint8_t> send(int sender, uint32_t sequence, size_t size, std::vector<int> to) {
        ledger.sent_reliable(sender, sequence, size, to, now);
        return make_packet(static_cast<uint8_t>(sender), 2, sequence, size);
    }

    // The total that failures() fills in is thrown away; only the messages are checked.
    std::vector<std::string> failures() {
        size_t total = 0;
        return ledger.failures(total);
    }

    // Each test moves this clock forward itself; the ledger only sees the times it is passed.
    Nanos now = 100 * kSecond;
    // Three players and the 15 s grace.
    DeliveryLedger ledger{3, kGrace};
};

// One fate of the link 0 → 1 after an unreceived reliable packet, and how the ledger must count
// it.
struct LinkCase {
    const char* name;
    // Runs between the send and the end; may move the clock.
    std::function<void(DeliveryLedger&, Nanos&)> after_send;
    // Whether the packet had to arrive when it was sent; every case below sends on a standing
    // link, so all expect one.
    bool required;
    // Losses excused because the link broke while the packet was on its way.
    uint64_t lost_in_flight;
    // Losses that are failures; the test expects exactly this many failure messages.
    uint64_t lost;
};

class LinkRuleTest : public LedgerTest, public ::testing::WithParamInterface<LinkCase> {};

// Player 0 sends 5000 bytes to player 1, nothing is received, and finish() runs 60 s after the
// hook, well past any grace. What remains to decide is only whether the loss is excused.
TEST_P(LinkRuleTest, UndeliveredPacketIsJudgedByWhatHappenedToItsLink) {
    const LinkCase& c = GetParam();
    ledger.sent_reliable(0, 1, 5000, {1}, now);
    c.after_send(ledger, now);
    now += 60 * kSecond;
    ledger.finish(now);
    const ReliableCounts counts = ledger.reliable_counts();
    EXPECT_EQ(counts.required, c.required ? 1u : 0u);
    EXPECT_EQ(counts.lost_in_flight, c.lost_in_flight);
    EXPECT_EQ(counts.lost, c.lost);
    EXPECT_EQ(failures().size(), c.lost);
}

// Leaves the link standing, so finish() must count the packet lost.
const auto kNothing = [](DeliveryLedger&, Nanos&) {};

INSTANTIATE_TEST_SUITE_P(Ledger, LinkRuleTest,
                         ::testing::Values(LinkCase{"LinkStandsToTheEnd", kNothing, true, 0, 1},
                                           LinkCase{"ReceiverLeavesWhileInFlight",
                                                    [](DeliveryLedger& l, Nanos& t) {
                                                        // A leave 1 s after the send falls inside the grace,
                                                        // so the packet counts as lost in flight and not as
                                                        // a failure.
                                                        t += kSecond;
                                                        l.publish(1, PlayerView(), t);
                                                    },
                                                    true, 1, 0},
                                           LinkCase{"ReceiverLeavesLongAfterTheSend",
                                                    [](DeliveryLedger& l, Nanos& t) {
                                                        // Here the leave comes exactly 15 s after the send.
                                                        // That is no longer within the grace, so the packet
                                                        // was lost on a standing link.
                                                        t += kGrace;
                                                        l.publish(1, PlayerView(), t);
                                                    },
                                                    true, 0, 1},
                                           LinkCase{"SenderLeavesWhileInFlight",
                                                    [](DeliveryLedger& l, Nanos& t) {
                                                        // The sender leaving excuses the loss just as the
                                                        // receiver leaving does.
                                                        t += kSecond;
                                                        l.publish(0, PlayerView(), t);
                                                    },
                                                    true, 1, 0},
                                           LinkCase{"ReceiverLeavesAndComesBack",
                                                    [](DeliveryLedger& l, Nanos& t) {
                                                        // A rejoin 1 s after the leave does not bring the
                                                        // obligation back; the break already excused the
                                                        // packet.
                                                        t += kSecond;
                                                        l.publish(1, PlayerView(), t);
                                                        t += kSecond;
                                                        l.publish(1, view({0, 2}), t);
                                                    },
                                                    true, 1, 0},
                                           LinkCase{"ReceiverLearnsAnotherNonce",
                                                    [](DeliveryLedger& l, Nanos& t) {
                                                        t += kSecond;
                                                        // A new nonce counts as a break of the link, like a
                                                        // leave.
                                                        l.publish(1, view({0, 2}, kNonce + 1), t);
                                                    },
                                                    true, 1, 0},
                                           LinkCase{"ReceiverDropsTheSender",
                                                    [](DeliveryLedger& l, Nanos& t) {
                                                        t += kSecond;
                                                        // Player 1 stays connected but no longer lists
                                                        // player 0 among its peers, which also breaks the
                                                        // link.
                                                        l.publish(1, view({2}), t);
                                                    },
                                                    true, 1, 0},
                                           LinkCase{"ThirdPlayerLeavingDoesNotExcuse",
                                                    [](DeliveryLedger& l, Nanos& t) {
                                                        // Player 2 leaving and player 1 dropping 2 leave 0 →
                                                        // 1 untouched, so nothing about this packet's own
                                                        // link excuses it.
                                                        t += kSecond;
                                                        l.publish(2, PlayerView(), t);
                                                        l.publish(1, view({0}), t);
                                                    },
                                                    true, 0, 1}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// A receiver view, published just before the send, under which the packet never had to arrive.
struct NotRequiredCase {
    const char* name;
    PlayerView receiver;
};

class NotRequiredTest : public LedgerTest, public ::testing::WithParamInterface<NotRequiredCase> {};

// Published before the send, the view makes the packet not required from the start. Its absence at
// finish() is then neither lost nor a failure.
TEST_P(NotRequiredTest, PacketToAReceiverThatCannotAcceptItMayGoMissing) {
    ledger.publish(1, GetParam().receiver, now);
    ledger.sent_reliable(0, 1, 100, {1}, now);
    ledger.finish(now + 60 * kSecond);
    EXPECT_EQ(ledger.reliable_counts().required, 0u);
    EXPECT_TRUE(failures().empty());
}

INSTANTIATE_TEST_SUITE_P(Ledger, NotRequiredTest,
                         ::testing::Values(NotRequiredCase{"ReceiverNotConnected", PlayerView()},
                                           NotRequiredCase{"ReceiverWithoutNonce", view({0, 2}, 0)},
                                           NotRequiredCase{"ReceiverWithOtherNonce", view({0, 2}, kNonce + 1)},
                                           NotRequiredCase{"SenderNotAmongReceiversPeers", view({2})}),
                         [](const ::testing::TestParamInfo<NotRequiredCase>& info) {
                             // Each case's name becomes its test name.
                             return std::string(info.param.name);
                         });

// The first arrival at each receiver counts as a delivery. A third arrival, a repeat at player 2,
// leaves required_delivered at 2 and yields one failure whose message contains "again".
TEST_F(LedgerTest, DeliveryOnceIsCountedAndAgainIsAFailure) {
    const auto packet = send(0, 1, 3000, {1, 2});
    ledger.received(1, 0, 2, packet, now + kSecond);
    ledger.received(2, 0, 2, packet, now + kSecond);
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(ledger.required_pending(), 0u);

    ledger.received(2, 0, 2, packet, now + kSecond);
    ledger.finish(now + 2 * kSecond);
    const ReliableCounts counts = ledger.reliable_counts();
    EXPECT_EQ(counts.required_delivered, 2u);
    EXPECT_EQ(counts.lost, 0u);
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_NE(failures()[0].find("again"), std::string::npos) << failures()[0];
}

// Sequence 2 arriving while 1 has not is enough for the ledger to count 1 as lost at once, without
// finish(). The failure names it as "#1 ".
TEST_F(LedgerTest, LaterDeliveryShowsAnEarlierPacketLostOnAStandingLink) {
    send(0, 1, 100, {1});
    const auto second = send(0, 2, 100, {1});
    ledger.received(1, 0, 2, second, now + kSecond);
    EXPECT_EQ(ledger.reliable_counts().lost, 1u);
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_NE(failures()[0].find("#1 "), std::string::npos) << failures()[0];
}

// Three ways a packet can be broken: one bit flipped at byte 2000 of 4000, the last byte cut off,
// and player 2's packet handed over as player 0's. Each yields its own failure.
TEST_F(LedgerTest, DamagedOrMisroutedPacketsAreFailures) {
    auto damaged = send(0, 1, 4000, {1});
    damaged[2000] ^= 0x40;
    ledger.received(1, 0, 2, damaged, now);
    const auto truncated = send(0, 2, 4000, {1});
    ledger.received(1, 0, 2, std::vector<uint8_t>(truncated.begin(), truncated.end() - 1), now);
    const auto other = send(2, 1, 64, {1});
    ledger.received(1, 0, 2, other, now);  // player 2's packet, reported as from player 0
    EXPECT_EQ(failures().size(), 3u);
}

// Sequences 1 to 5 with bodies of 1 to 5 bytes. Even these are all matched and counted, and a
// repeat of one is still caught as arriving again.
TEST_F(LedgerTest, SmallPacketsWithoutRoomForATagAreMatchedByTheirBytes) {
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t sequence = 1; sequence <= 5; ++sequence) {
        sent.push_back(send(0, sequence, sequence, {1}));  // 1 to 5 bytes
    }
    for (const auto& packet : sent) {
        ledger.received(1, 0, 2, packet, now);
    }
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(ledger.reliable_counts().required_delivered, 5u);

    ledger.received(1, 0, 2, sent[2], now);  // the third once more
    EXPECT_EQ(failures().size(), 1u);
}

// A one-byte packet has 256 possible bodies: one sent while the receiver
// could not accept it (and so never arrived) can look exactly like a later
// one that must arrive. The later, required one is the match.
TEST_F(LedgerTest, ASmallPacketMatchesTheRequiredOneRatherThanAnOlderLookAlike) {
    // Player 1 accepts only player 2 here, so sequence 1 is sent as a packet that need not arrive.
    ledger.publish(1, view({2}), now);  // player 1 does not accept player 0 yet
    const uint32_t unaccepted = 1;
    send(0, unaccepted, 1, {1});
    ledger.publish(1, view({0, 2}), now);
    uint32_t look_alike = unaccepted + 1;
    // Steps the sequence until a one-byte packet comes out with bytes identical to the unaccepted
    // one, so the two cannot be told apart by content.
    while (make_packet(0, 2, look_alike, 1) != make_packet(0, 2, unaccepted, 1)) {
        ++look_alike;
    }
    const auto required = send(0, look_alike, 1, {1});
    const auto after = send(0, look_alike + 1, 100, {1});
    // Only the required look-alike and the packet after it arrive. Matching the first to the
    // older, unaccepted packet would leave the required one undelivered, behind a later arrival,
    // and so lost.
    ledger.received(1, 0, 2, required, now);
    ledger.received(1, 0, 2, after, now);
    now += kSecond;
    ledger.finish(now);
    EXPECT_TRUE(failures().empty()) << failures().front();
    EXPECT_EQ(ledger.reliable_counts().required_delivered, 2u);
    EXPECT_EQ(ledger.reliable_counts().lost, 0u);
}

// The same look-alikes with a required packet between them: that one must
// arrive before anything sent after it, so the small packet that comes
// first is the older, unaccepted one (which did arrive), not the later one.
TEST_F(LedgerTest, ASmallPacketIsNeverMatchedPastARequiredPacketStillOnItsWay) {
    // Same setup as above: player 1 does not accept player 0 when the one-byte packet goes out.
    ledger.publish(1, view({2}), now);
    const uint32_t unaccepted = 1;
    const auto older = send(0, unaccepted, 1, {1});
    ledger.publish(1, view({0, 2}), now);
    // A required 100-byte packet sent between the two look-alikes.
    const auto between = send(0, unaccepted + 1, 100, {1});
    uint32_t look_alike = unaccepted + 2;
    while (make_packet(0, 2, look_alike, 1) != older) {
        ++look_alike;
    }
    const auto later = send(0, look_alike, 1, {1});
    // Arrival order older, between, later. The expected counts are two required deliveries
    // (between and later) and one not-required delivery (older).
    for (const auto* packet : {&older, &between, &later}) {
        ledger.received(1, 0, 2, *packet, now);
    }
    now += kSecond;
    ledger.finish(now);
    EXPECT_TRUE(failures().empty()) << failures().front();
    EXPECT_EQ(ledger.reliable_counts().required_delivered, 2u);
    EXPECT_EQ(ledger.reliable_counts().not_required_delivered, 1u);
}

// Mode 1 sequences 5 and 9 set a high mark; 7 then goes back and is one failure. Sequence 6 in
// mode 0 is not held to that order.
TEST_F(LedgerTest, UnreliableOrderedMustNotGoBackwards) {
    ledger.received(1, 0, 1, make_packet(0, 1, 5, 100), now);
    ledger.received(1, 0, 1, make_packet(0, 1, 9, 100), now);
    ledger.received(1, 0, 0, make_packet(0, 0, 6, 100), now);  // unordered mode: fine
    EXPECT_TRUE(failures().empty());
    ledger.received(1, 0, 1, make_packet(0, 1, 7, 100), now);
    EXPECT_EQ(failures().size(), 1u);
}

// After player 2 drops player 0, only the first packet's copy to player 1 is still owed. That
// gives 1000 bytes in flight from player 0 and one pending delivery; the 500-byte packet to player
// 2 adds nothing.
TEST_F(LedgerTest, InFlightCountsOnlyRequiredBytesOnStandingLinks) {
    send(0, 1, 1000, {1, 2});
    ledger.publish(2, view({1}), now);  // player 2 no longer accepts player 0
    send(0, 2, 500, {2});               // not required
    EXPECT_EQ(ledger.in_flight_bytes(0), 1000u);
    EXPECT_EQ(ledger.required_pending(), 1u);
}

// The drain may end only once no game loop can still be in a frame of play:
// with nothing pending at the moment the drain is called, a player half-way
// through such a frame can still send, and that packet must get its drain.
TEST_F(LedgerTest, DrainWaitsForEveryPlayerToGoQuietAndForWhatTheySent) {
    // drained() needs every player to have gone quiet and no required packet still pending.
    EXPECT_EQ(ledger.required_pending(), 0u);
    EXPECT_FALSE(ledger.drained());  // nothing pending, but nobody has stopped sending yet
    ledger.quiet(0);
    ledger.quiet(1);
    EXPECT_FALSE(ledger.drained());

    // Player 2 sends its last packet to players 0 and 1 before going quiet, so the drain must now
    // wait for it.
    const auto last = send(2, 1, 2000, {0, 1});  // player 2's last frame of play
    ledger.quiet(2);
    EXPECT_FALSE(ledger.drained());
    // Player 0 has its copy, but player 1's is still owed, so the drain still waits.
    ledger.received(0, 2, 2, last, now + kSecond);
    EXPECT_FALSE(ledger.drained());
    ledger.publish(1, PlayerView(), now + kSecond);  // a broken link holds nothing up
    EXPECT_TRUE(ledger.drained());

    // Player 1 left 1 s after the send, inside the grace, so its undelivered copy counts as lost
    // in flight and not as a failure.
    ledger.finish(now + 2 * kSecond);
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(ledger.reliable_counts().lost_in_flight, 1u);
}

// Once a player has gone quiet, any reliable send from it is a failure mentioning "quiet".
TEST_F(LedgerTest, SendingAfterGoingQuietIsAFailure) {
    ledger.quiet(0);
    send(0, 1, 100, {1});
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_NE(failures()[0].find("quiet"), std::string::npos) << failures()[0];
}

// Player 1 leaves at 101 s. A sweep 1 ns short of two graces (30 s) later must leave the packet
// open, so its arrival after the rejoin at 102 s still matches. The second leave, at 104 s, gets a
// sweep 1 ns past 134 s, which settles its packet as lost in flight.
TEST_F(LedgerTest, SweepSettlesBrokenLinksOnlyAfterTwiceTheGrace) {
    const auto packet = send(0, 1, 100, {1});
    ledger.publish(1, PlayerView(), now + kSecond);
    ledger.sweep(now + kSecond + 2 * kGrace - 1);
    ledger.publish(1, view({0, 2}), now + 2 * kSecond);
    ledger.received(1, 0, 2, packet, now + 3 * kSecond);  // arrives after the rejoin: still matched
    EXPECT_TRUE(failures().empty());

    send(0, 2, 100, {1});
    ledger.publish(1, PlayerView(), now + 4 * kSecond);
    ledger.sweep(now + 4 * kSecond + 2 * kGrace + 1);
    EXPECT_EQ(ledger.reliable_counts().lost_in_flight, 1u);
    EXPECT_TRUE(failures().empty());
}

}  // namespace
}  // namespace zeq::soak
