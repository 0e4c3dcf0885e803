// The bounded queue between the session's deliveries and the engine's
// get_packet calls: order, accounting, and who is lost when it is full.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/received_packet_queue.h"

namespace {

using zeq::adapter::PacketQueueLimits;
using zeq::adapter::PushOutcome;
using zeq::adapter::ReceivedPacket;
using zeq::adapter::ReceivedPacketQueue;

// A packet whose bytes name it: "<tag>" padded with '.' to `size` bytes.
ReceivedPacket packet(const std::string& tag, int32_t mode, size_t size = 0, int32_t sender = 2) {
    std::vector<uint8_t> bytes(tag.begin(), tag.end());
    if (bytes.size() < size) {
        bytes.resize(size, '.');
    }
    return ReceivedPacket{bytes, sender, mode};
}

std::string tag_of(const ReceivedPacket& p) {
    std::string text(p.bytes.begin(), p.bytes.end());
    return text.substr(0, text.find('.'));
}

// Pops everything, returning the tags in order.
std::vector<std::string> drain(ReceivedPacketQueue& queue) {
    std::vector<std::string> tags;
    ReceivedPacket out;
    while (queue.pop(out)) {
        tags.push_back(tag_of(out));
    }
    return tags;
}

TEST(ReceivedPacketQueue, HandsOutPacketsInArrivalOrderWithTheirSenderAndMode) {
    ReceivedPacketQueue queue;
    ReceivedPacket out;
    EXPECT_FALSE(queue.pop(out));
    EXPECT_EQ(queue.push(packet("a", 2, 10, 3)), PushOutcome::queued);
    EXPECT_EQ(queue.push(packet("b", 0, 5, 1)), PushOutcome::queued);
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.bytes(), 15u);
    EXPECT_EQ(queue.front().sender, 3);

    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(tag_of(out), "a");
    EXPECT_EQ(out.sender, 3);
    EXPECT_EQ(out.transfer_mode, 2);
    EXPECT_EQ(out.bytes.size(), 10u);
    EXPECT_EQ(queue.front().sender, 1);
    EXPECT_EQ(queue.bytes(), 5u);
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(tag_of(out), "b");
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_EQ(queue.dropped_reliable() + queue.dropped_unreliable(), 0u);
}

TEST(ReceivedPacketQueue, TheDefaultBoundHolds4096PacketsAnd64MiB) {
    ReceivedPacketQueue queue;
    EXPECT_EQ(queue.limits().max_packets, 4096u);
    EXPECT_EQ(queue.limits().max_bytes, 64u * 1024 * 1024);
    // Four whole 16 MiB packets fit; a fifth reliable one does not.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(queue.push(packet("big" + std::to_string(i), 2, 16777216)), PushOutcome::queued);
    }
    EXPECT_EQ(queue.push(packet("x", 2)), PushOutcome::refused);
    EXPECT_EQ(queue.dropped_reliable(), 1u);
    queue.clear();
    for (int i = 0; i < 4096; ++i) {
        ASSERT_EQ(queue.push(packet("p", 2, 1)), PushOutcome::queued) << i;
    }
    EXPECT_EQ(queue.push(packet("q", 2, 1)), PushOutcome::refused);
    EXPECT_EQ(queue.size(), 4096u);
}

// Each row fills a queue bounded at 3 packets or 12 bytes, then pushes one
// more packet: who is queued and who is lost.
struct FullCase {
    const char* name;
    std::vector<ReceivedPacket> before;
    ReceivedPacket incoming;
    PushOutcome outcome;
    std::vector<std::string> after;
    uint64_t dropped_unreliable;
    uint64_t dropped_reliable;
};

TEST(ReceivedPacketQueue, WhenFullTheOldestUnreliablePacketsGoFirstAndReliableOnesAreNeverPushedOut) {
    const PacketQueueLimits limits{3, 12};
    const std::vector<FullCase> cases = {
        {"count bound: the oldest unreliable packet makes room for a reliable one",
         {packet("r1", 2), packet("u1", 0), packet("u2", 1)},
         packet("r2", 2),
         PushOutcome::queued_after_drop,
         {"r1", "u2", "r2"},
         1,
         0},
        {"count bound: mode 1 counts as unreliable",
         {packet("r1", 2), packet("o1", 1), packet("r2", 2)},
         packet("r3", 2),
         PushOutcome::queued_after_drop,
         {"r1", "r2", "r3"},
         1,
         0},
        {"count bound: a newer unreliable packet replaces the oldest unreliable one",
         {packet("u1", 0), packet("r1", 2), packet("u2", 0)},
         packet("u3", 0),
         PushOutcome::queued_after_drop,
         {"r1", "u2", "u3"},
         1,
         0},
        {"count bound: only reliable packets queued, a reliable one is refused",
         {packet("r1", 2), packet("r2", 2), packet("r3", 2)},
         packet("r4", 2),
         PushOutcome::refused,
         {"r1", "r2", "r3"},
         0,
         1},
        {"count bound: only reliable packets queued, an unreliable one is refused",
         {packet("r1", 2), packet("r2", 2), packet("r3", 2)},
         packet("u1", 0),
         PushOutcome::refused,
         {"r1", "r2", "r3"},
         1,
         0},
        {"byte bound: as many unreliable packets go as it takes",
         {packet("u1", 0, 3), packet("r1", 2, 4), packet("u2", 0, 3)},
         packet("r2", 2, 8),
         PushOutcome::queued_after_drop,
         {"r1", "r2"},
         2,
         0},
        {"byte bound: nothing is dropped for a packet that cannot fit anyway",
         {packet("r1", 2, 6), packet("u1", 0, 4)},
         packet("r2", 2, 7),
         PushOutcome::refused,
         {"r1", "u1"},
         0,
         1},
        {"byte bound: a packet larger than the whole bound is refused",
         {packet("u1", 0, 2)},
         packet("r1", 2, 13),
         PushOutcome::refused,
         {"u1"},
         0,
         1},
        {"exactly at the bound still fits",
         {packet("r1", 2, 6)},
         packet("u1", 0, 6),
         PushOutcome::queued,
         {"r1", "u1"},
         0,
         0},
    };
    for (const FullCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReceivedPacketQueue queue(limits);
        for (const ReceivedPacket& p : c.before) {
            ASSERT_EQ(queue.push(p), PushOutcome::queued);
        }
        EXPECT_EQ(queue.push(c.incoming), c.outcome);
        EXPECT_LE(queue.size(), limits.max_packets);
        EXPECT_LE(queue.bytes(), limits.max_bytes);
        EXPECT_EQ(queue.dropped_unreliable(), c.dropped_unreliable);
        EXPECT_EQ(queue.dropped_reliable(), c.dropped_reliable);
        EXPECT_EQ(drain(queue), c.after);
    }
}

// The accounting follows packets out through pop() and clear(): a stale
// count of unreliable packets would make a full queue of reliable ones
// drop (or refuse) the wrong packet.
TEST(ReceivedPacketQueue, PopAndClearKeepTheAccountingThatDecidesWhatIsDropped) {
    ReceivedPacketQueue queue(PacketQueueLimits{2, 100});
    ASSERT_EQ(queue.push(packet("u1", 0, 40)), PushOutcome::queued);
    ASSERT_EQ(queue.push(packet("r1", 2, 40)), PushOutcome::queued);
    ReceivedPacket out;
    ASSERT_TRUE(queue.pop(out));  // u1 leaves: no unreliable packet is queued now
    ASSERT_EQ(queue.push(packet("r2", 2, 40)), PushOutcome::queued);
    EXPECT_EQ(queue.push(packet("r3", 2, 1)), PushOutcome::refused);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"r1", "r2"}));

    ASSERT_EQ(queue.push(packet("u2", 0, 60)), PushOutcome::queued);
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.bytes(), 0u);
    ASSERT_EQ(queue.push(packet("r4", 2, 50)), PushOutcome::queued);
    ASSERT_EQ(queue.push(packet("r5", 2, 50)), PushOutcome::queued);
    // Only reliable packets are queued: the new one is refused, nothing pushed out.
    EXPECT_EQ(queue.push(packet("u3", 1, 1)), PushOutcome::refused);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"r4", "r5"}));
}

// A peer the engine drops takes its queued packets with it; what is left
// is still bounded by what is really queued.
TEST(ReceivedPacketQueue, ErasingASendersPacketsKeepsTheOthersInOrderAndTheAccounting) {
    ReceivedPacketQueue queue(PacketQueueLimits{4, 100});
    ASSERT_EQ(queue.push(packet("u1", 0, 30, 2)), PushOutcome::queued);
    ASSERT_EQ(queue.push(packet("r1", 2, 30, 3)), PushOutcome::queued);
    ASSERT_EQ(queue.push(packet("o1", 1, 30, 2)), PushOutcome::queued);
    queue.erase_from(2);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.bytes(), 30u);
    ASSERT_EQ(queue.push(packet("r2", 2, 60, 3)), PushOutcome::queued);
    // Only reliable packets are left: nothing can make room for this one.
    EXPECT_EQ(queue.push(packet("u2", 0, 20, 4)), PushOutcome::refused);
    EXPECT_EQ(queue.dropped_reliable() + queue.dropped_unreliable(), 1u) << "erased packets are not losses";
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"r1", "r2"}));
}

}  // namespace
