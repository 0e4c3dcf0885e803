// The relay's flow control as bookkeeping, without sockets: which senders a
// recipient whose output piles up holds, and when each is read again.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "relay/flow_control.h"

namespace zeq::relay {
namespace {

using Ids = std::vector<ConnectionId>;

// A queue limit whose hold mark (100000) is under kHoldAtMostBytes.
constexpr size_t kQueueMaxBytes = 200000;
constexpr size_t kAbove = 150000;  // over the hold mark
constexpr size_t kBelow = 10000;   // under the release mark

constexpr ConnectionId kSender = 20;
constexpr ConnectionId kOtherSender = 21;
constexpr ConnectionId kReader = 30;
constexpr ConnectionId kOtherReader = 31;

// A flow control on a clock the test moves by hand.
struct Harness {
    int64_t now_ms = 1000;
    FlowControl flow{kQueueMaxBytes, [this] { return now_ms; }};

    Ids written(ConnectionId recipient, size_t before, size_t after) {
        Ids resumed;
        flow.after_write(recipient, before, after, resumed);
        return resumed;
    }
    Ids gone(ConnectionId id) {
        Ids resumed;
        flow.forget(id, resumed);
        return resumed;
    }
};

TEST(RelayFlowControlLogic, SendersAreHeldAboveTheHoldMarkAndReleasedAtTheReleaseMark) {
    struct Case {
        const char* name;
        size_t queue_max_bytes;
        size_t hold_mark;     // held above it
        size_t release_mark;  // released at or below it
    };
    const std::vector<Case> cases = {
        {"half a small limit", 200000, 100000, 50000},
        {"odd limit rounds down", 200001, 100000, 50000},
        {"a large limit is capped", 64u << 20, FlowControl::kHoldAtMostBytes, FlowControl::kHoldAtMostBytes / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlowControl flow(c.queue_max_bytes, [] { return int64_t{0}; });
        EXPECT_EQ(flow.hold_mark(), c.hold_mark);
        EXPECT_EQ(flow.release_mark(), c.release_mark);

        EXPECT_FALSE(flow.hold_if_backlogged(kSender, kReader, c.hold_mark));
        EXPECT_FALSE(flow.is_held(kSender)) << "exactly at the mark is not above it";
        EXPECT_TRUE(flow.hold_if_backlogged(kSender, kReader, c.hold_mark + 1));
        EXPECT_TRUE(flow.is_held(kSender));

        Ids resumed;
        flow.after_write(kReader, c.hold_mark + 1, c.release_mark + 1, resumed);
        EXPECT_TRUE(resumed.empty()) << "one byte above the release mark still holds";
        EXPECT_TRUE(flow.is_held(kSender));
        flow.after_write(kReader, c.release_mark + 1, c.release_mark, resumed);
        EXPECT_EQ(resumed, Ids{kSender});
        EXPECT_FALSE(flow.is_held(kSender));
    }
}

TEST(RelayFlowControlLogic, ASenderBehindTwoRecipientsResumesOnceWhenBothHaveDrained) {
    Harness h;
    EXPECT_TRUE(h.flow.hold_if_backlogged(kSender, kReader, kAbove));
    EXPECT_TRUE(h.flow.hold_if_backlogged(kSender, kOtherReader, kAbove));
    // More frames into the same backlog: not a new hold, so not counted again.
    EXPECT_FALSE(h.flow.hold_if_backlogged(kSender, kReader, kAbove + 1000));

    EXPECT_TRUE(h.written(kReader, kAbove, kBelow).empty());
    EXPECT_TRUE(h.flow.is_held(kSender)) << "still waits for the other recipient";
    EXPECT_TRUE(h.written(kReader, kBelow, 0).empty()) << "a drained recipient lets go only once";

    EXPECT_EQ(h.written(kOtherReader, kAbove, kBelow), Ids{kSender});
    EXPECT_FALSE(h.flow.is_held(kSender));
    EXPECT_TRUE(h.written(kOtherReader, kBelow, 0).empty());
    EXPECT_TRUE(h.gone(kOtherReader).empty()) << "a released sender is not resumed again";
}

TEST(RelayFlowControlLogic, ARecipientThatDrainsLetsEverySenderGoAndCanHoldThemAgain) {
    Harness h;
    EXPECT_TRUE(h.flow.hold_if_backlogged(kSender, kReader, kAbove));
    EXPECT_TRUE(h.flow.hold_if_backlogged(kOtherSender, kReader, kAbove));
    EXPECT_EQ(h.written(kReader, kAbove, kBelow), (Ids{kSender, kOtherSender}));

    // The next backlog is a fresh one: the same sender is held (and counted)
    // again and resumed again.
    EXPECT_TRUE(h.flow.hold_if_backlogged(kSender, kReader, kAbove));
    EXPECT_TRUE(h.flow.is_held(kSender));
    EXPECT_FALSE(h.flow.is_held(kOtherSender));
    EXPECT_EQ(h.written(kReader, kAbove, kBelow), Ids{kSender});
}

TEST(RelayFlowControlLogic, ARecipientThatGoesReleasesTheSendersHeldOnlyBehindIt) {
    Harness h;
    h.flow.hold_if_backlogged(kSender, kReader, kAbove);
    h.flow.hold_if_backlogged(kOtherSender, kReader, kAbove);
    h.flow.hold_if_backlogged(kOtherSender, kOtherReader, kAbove);

    EXPECT_EQ(h.gone(kReader), Ids{kSender});
    EXPECT_FALSE(h.flow.is_held(kSender));
    EXPECT_TRUE(h.flow.is_held(kOtherSender));
    EXPECT_FALSE(h.flow.stalled(kReader, h.now_ms + FlowControl::kSlowReaderGraceMs))
        << "a recipient that is gone has no backlog left";
    EXPECT_EQ(h.written(kOtherReader, kAbove, kBelow), Ids{kOtherSender});
}

TEST(RelayFlowControlLogic, ASenderThatGoesWhileHeldIsNeverResumed) {
    Harness h;
    h.flow.hold_if_backlogged(kSender, kReader, kAbove);
    h.flow.hold_if_backlogged(kSender, kOtherReader, kAbove);
    h.flow.hold_if_backlogged(kOtherSender, kReader, kAbove);

    EXPECT_TRUE(h.gone(kSender).empty()) << "it held nobody itself";
    EXPECT_FALSE(h.flow.is_held(kSender));
    EXPECT_EQ(h.written(kReader, kAbove, kBelow), Ids{kOtherSender});
    EXPECT_TRUE(h.gone(kOtherReader).empty());
}

TEST(RelayFlowControlLogic, ABackloggedRecipientStallsAfterTheGraceTimeWithoutProgress) {
    Harness h;
    const int64_t grace = FlowControl::kSlowReaderGraceMs;
    EXPECT_FALSE(h.flow.stalled(kReader, h.now_ms + 10 * grace)) << "no backlog, no stall";

    const int64_t held_at = h.now_ms;
    h.flow.hold_if_backlogged(kSender, kReader, kAbove);
    h.now_ms += 1000;
    // Frames of another sender join the backlog: the grace time still counts
    // from its start.
    h.flow.hold_if_backlogged(kOtherSender, kReader, kAbove + 5000);
    EXPECT_FALSE(h.flow.stalled(kReader, held_at + grace - 1));
    EXPECT_TRUE(h.flow.stalled(kReader, held_at + grace));

    // A write that takes nothing is no progress; one that takes bytes is.
    h.now_ms = held_at + 3000;
    h.written(kReader, kAbove, kAbove);
    EXPECT_TRUE(h.flow.stalled(kReader, held_at + grace));
    h.written(kReader, kAbove, kAbove - 1);
    EXPECT_FALSE(h.flow.stalled(kReader, held_at + grace));
    EXPECT_TRUE(h.flow.stalled(kReader, held_at + 3000 + grace));

    // A sender that goes leaves the backlog in place: the reader still has
    // to take its bytes.
    h.gone(kSender);
    h.gone(kOtherSender);
    EXPECT_TRUE(h.flow.stalled(kReader, held_at + 3000 + grace));
    h.written(kReader, kAbove - 1, kBelow);
    EXPECT_FALSE(h.flow.stalled(kReader, held_at + 10 * grace)) << "drained";
}

}  // namespace
}  // namespace zeq::relay
