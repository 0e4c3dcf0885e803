// The link conditioner over a scripted transport and a clock moved by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "network/link_conditioner.h"
#include "network/network_simulation.h"

namespace zeq::network {
namespace {

// One millisecond on the hand-moved clock, which counts 1,000,000 units per millisecond; every
// delay in these tests is a multiple of it.
constexpr int64_t kMs = 1000000;

// Takes what the conditioner releases and hands out what a test queued.
class ScriptedTransport final : public NetworkTransport {
public:
    // Always succeeds and marks the link connected, ignoring endpoint and cancel signal, so
    // start() can assert on the conditioner's connect.
    bool connect(const TransportEndpoint&, const platform::CancelSignal*, std::string&) override {
        state_ = TransportState::connected;
        return true;
    }
    // Moves every queued frame up in one poll and then clears the queue, so each scripted frame is
    // handed to the conditioner exactly once and the conditioner's receive simulation decides when
    // it surfaces.
    bool poll(std::vector<std::vector<uint8_t>>& frames, std::string&) override {
        for (auto& frame : incoming) {
            frames.push_back(std::move(frame));
        }
        incoming.clear();
        return true;
    }
    // The size check runs before the refusal, so an oversized frame reports too_large with
    // check_frame_size's text even while refuse_as_full is set; a refused frame stays out of
    // `sent`, which lets tests hold the conditioner's frames back.
    SendStatus send(const std::vector<uint8_t>& frame, std::string& error) override {
        if (check_frame_size(frame.size(), error) != SendStatus::ok) {
            return SendStatus::too_large;
        }
        if (refuse_as_full) {
            error = "no room for now";
            return SendStatus::queue_full;
        }
        sent.push_back(frame);
        return SendStatus::ok;
    }
    // An empty frame and anything above max_frame are refused; with max_frame left at SIZE_MAX
    // only the empty frame fails.
    SendStatus check_frame_size(size_t size, std::string& error) const override {
        if (size == 0 || size > max_frame) {
            error = "frame does not fit the scripted link";
            return SendStatus::too_large;
        }
        return SendStatus::ok;
    }
    void close() override { state_ = TransportState::idle; }
    TransportState state() const override { return state_; }
    uint8_t selected_envelope_version() const override { return 0; }
    uint8_t player_slot() const override { return 2; }
    uint8_t host_slot() const override { return 1; }
    const std::vector<SlotAssignment>& player_slots() const override { return roster_; }
    // A fixed 300 µs round trip, so whatever the conditioner reports above 300 is what its
    // simulated latency added.
    TransportStats stats() const override {
        TransportStats stats;
        stats.round_trip_us = 300;
        return stats;
    }

    // Frames the conditioner released, in release order; tests read both order and count from it.
    std::vector<std::vector<uint8_t>> sent;
    // Frames the next inner poll hands up, oldest first.
    std::vector<std::vector<uint8_t>> incoming;
    // While true every send that fits is answered queue_full, as a real transport with a full
    // queue would.
    bool refuse_as_full = false;
    // Largest frame check_frame_size accepts; tests lower it to make the conditioner refuse
    // frames.
    size_t max_frame = SIZE_MAX;

private:
    TransportState state_ = TransportState::idle;
    std::vector<SlotAssignment> roster_;
};

// Writes `number` little-endian into the first four bytes and zeroes the rest, e.g. 258 gives 2,
// 1, 0, 0; `size` must be at least 4.
std::vector<uint8_t> numbered(uint32_t number, size_t size = 8) {
    std::vector<uint8_t> frame(size, 0);
    for (int byte = 0; byte < 4; ++byte) {
        frame[static_cast<size_t>(byte)] = static_cast<uint8_t>(number >> (8 * byte));
    }
    return frame;
}

// Reads back what numbered() wrote, so tests can follow frames through loss, duplication and
// reordering.
uint32_t number_of(const std::vector<uint8_t>& frame) {
    uint32_t number = 0;
    for (int byte = 0; byte < 4; ++byte) {
        number |= static_cast<uint32_t>(frame[static_cast<size_t>(byte)]) << (8 * byte);
    }
    return number;
}

class LinkConditionerTest : public ::testing::Test {
protected:
    // Builds a fresh scripted transport each call; `scripted` is a raw pointer into the transport
    // `link` now owns, so it is only valid until the next start(). The clock lambda reads `now`
    // through `this`, so changing `now` moves the conditioner's time.
    void start(const NetworkSimulation& settings, bool reliable) {
        auto inner = std::make_unique<ScriptedTransport>();
        scripted = inner.get();
        link = std::make_unique<ConditionedTransport>(std::move(inner), settings, reliable, [this] { return now; });
        std::string error;
        ASSERT_TRUE(link->connect(TransportEndpoint(), nullptr, error));
    }
    // ASSERT inside a void helper ends only this helper, not the calling test, so later checks
    // still run after a refused send.
    void send(uint32_t number, size_t size = 8) {
        std::string error;
        ASSERT_EQ(link->send(numbered(number, size), error), SendStatus::ok) << error;
    }
    // Polls once; the frames that came out.
    std::vector<std::vector<uint8_t>> poll() {
        std::vector<std::vector<uint8_t>> frames;
        std::string error;
        EXPECT_TRUE(link->poll(frames, error)) << error;
        return frames;
    }
    // Moves the clock 1 ms at a time up to `until`, polling at each step;
    // records when each sent frame reached the inner transport.
    void run_until(int64_t until, std::vector<int64_t>* released_at = nullptr) {
        // The clock moves before each poll, so the first release can be seen 1 ms after the call
        // and every recorded time is the 1 ms step at which the frame appeared; times are appended
        // in rising order.
        while (now < until) {
            now += kMs;
            const size_t before = scripted->sent.size();
            poll();
            if (released_at != nullptr) {
                released_at->insert(released_at->end(), scripted->sent.size() - before, now);
            }
        }
    }

    // Starts at 1000 ms; tests measure delays from a `sent_at` they record, not from this value.
    int64_t now = 1000 * kMs;
    ScriptedTransport* scripted = nullptr;
    std::unique_ptr<ConditionedTransport> link;
};

// Each case is parsed into settings whose latency was set to 999 beforehand, which shows whether
// the parse replaced the settings or left them alone.
TEST(NetworkSimulationSettings, ReadsTheEnvironmentFormAndRefusesBadValues) {
    struct Case {
        const char* text;
        bool accepted;
        const char* error_names;  // a word the error must contain
    };
    const Case cases[] = {
        {"latency=80,jitter=20,loss=5,duplicate=1,reorder=2,bandwidth=2000,seed=7", true, ""},
        {" latency = 60 , loss=10 ", true, ""},
        {"", true, ""},
        {"latency=-1", false, "latency"},
        {"loss=101", false, "loss"},
        {"duplicate=abc", false, "duplicate"},
        {"delay=5", false, "delay"},
        {"reorder", false, "reorder"},
        {"seed=1.5", false, "seed"},
        {"jitter=60001", false, "jitter"},
    };
    for (const Case& entry : cases) {
        NetworkSimulation settings;
        settings.latency_ms = 999;  // untouched on failure
        std::string error;
        EXPECT_EQ(parse_network_simulation(entry.text, settings, error), entry.accepted) << entry.text;
        // A successful parse replaces the whole settings, so the 999 disappears even for the empty
        // text and the text without latency.
        if (entry.accepted) {
            EXPECT_NE(settings.latency_ms, 999) << entry.text;
        } else {
            EXPECT_EQ(settings.latency_ms, 999) << entry.text;
            // The error text must name the offending key, e.g. "delay" for the unknown key
            // delay=5.
            EXPECT_NE(error.find(entry.error_names), std::string::npos) << entry.text << ": " << error;
        }
    }
    NetworkSimulation full;
    std::string error;
    ASSERT_TRUE(parse_network_simulation("latency=80,jitter=20,loss=5,duplicate=1,reorder=2,bandwidth=2000,seed=7",
                                         full, error));
    // The description lists every field in a fixed order with its unit.
    EXPECT_EQ(describe_network_simulation(full),
              "latency 80 ms, jitter 20 ms, loss 5%, duplicate 1%, reorder 2%, bandwidth 2000 "
              "kbit/s, seed 7");
    // Settings with these values count as active, while default-built settings do not.
    EXPECT_TRUE(full.active());
    EXPECT_FALSE(NetworkSimulation().active());
}

// Scripts supply (name, bool, number) entries; a name without its unit suffix, a value out of
// range and a false flag are each refused.
TEST(NetworkSimulationSettings, ReadsAScriptsSettingsAndRefusesBadOnesWithoutChange) {
    struct Case {
        std::vector<NetworkSimulationEntry> entries;
        bool accepted;
        const char* error_names;
    };
    const Case cases[] = {
        {{{"latency_ms", true, 60}, {"loss_percent", true, 10}, {"seed", true, 3}}, true, ""},
        {{}, true, ""},
        {{{"latency", true, 60}}, false, "latency"},
        {{{"loss_percent", true, 100.5}}, false, "loss_percent"},
        {{{"jitter_ms", true, -5}}, false, "jitter_ms"},
        {{{"reorder_percent", false, 0}}, false, "reorder_percent"},
    };
    for (const Case& entry : cases) {
        NetworkSimulation settings;
        settings.bandwidth_kbps = 77;
        std::string error;
        EXPECT_EQ(read_network_simulation(entry.entries, settings, error), entry.accepted) << entry.error_names;
        // Success resets bandwidth from 77 to the default 0, which shows the whole settings are
        // replaced; failure leaves 77 in place.
        EXPECT_EQ(settings.bandwidth_kbps, entry.accepted ? 0 : 77) << entry.error_names;
        if (!entry.accepted) {
            EXPECT_NE(error.find(entry.error_names), std::string::npos) << error;
        }
    }
}

// All 500 frames are sent at one instant, so each release time minus `sent_at` is that frame's
// delay; 60 ± 20 ms bounds it to 40..80 ms, and 81 allows for the 1 ms polling step.
TEST_F(LinkConditionerTest, UdpDelaysStayWithinLatencyAndJitter) {
    NetworkSimulation settings;
    settings.latency_ms = 60;
    settings.jitter_ms = 20;
    settings.seed = 3;
    start(settings, false);
    const int64_t sent_at = now;
    for (uint32_t number = 0; number < 500; ++number) {
        send(number);
    }
    std::vector<int64_t> released_at;
    run_until(sent_at + 200 * kMs, &released_at);
    ASSERT_EQ(released_at.size(), 500u);
    // released_at is in rising order, so front and back are the shortest and longest delays.
    int64_t earliest = released_at.front();
    int64_t latest = released_at.back();
    EXPECT_GE(earliest - sent_at, 40 * kMs);
    EXPECT_LE(latest - sent_at, 81 * kMs);
    // Jitter spreads them over most of the window, not onto one instant.
    EXPECT_LE(earliest - sent_at, 45 * kMs);
    EXPECT_GE(latest - sent_at, 75 * kMs);
}

// Only the receive path is sampled: 20000 frames come in 1 ms apart and are polled as they arrive,
// then 100 ms drain whatever is still held.
TEST_F(LinkConditionerTest, UdpLossDuplicationAndReorderingFollowTheirRates) {
    NetworkSimulation settings;
    settings.loss_percent = 10;
    settings.duplicate_percent = 5;
    settings.reorder_percent = 5;
    settings.seed = 11;
    start(settings, false);
    constexpr uint32_t kSamples = 20000;
    for (uint32_t number = 0; number < kSamples; ++number) {
        scripted->incoming.push_back(numbered(number));
        poll();
        now += kMs;
    }
    run_until(now + 100 * kMs);
    const TransportStats stats = link->stats();
    ASSERT_NE(stats.simulated_received, nullptr);
    const LinkSimulationCounters& counters = *stats.simulated_received;
    // Loss is measured over every sample, while duplication and reordering are measured over the
    // frames that survived loss; a tolerance of one percentage point absorbs the randomness of
    // seed 11.
    EXPECT_NEAR(static_cast<double>(counters.lost) / kSamples, 0.10, 0.01);
    EXPECT_NEAR(static_cast<double>(counters.duplicated) / (kSamples - counters.lost), 0.05, 0.01);
    EXPECT_NEAR(static_cast<double>(counters.reordered) / (kSamples - counters.lost), 0.05, 0.01);
    EXPECT_EQ(counters.waiting, 0u);
    // Every survivor and every duplicate copy passes through the delay line once, and after the
    // drain none is left waiting.
    EXPECT_EQ(counters.delayed, kSamples - counters.lost + counters.duplicated);
}

TEST_F(LinkConditionerTest, UdpDeliversExactlyWhatSurvivesAndAReorderedDatagramComesLate) {
    NetworkSimulation settings;
    settings.loss_percent = 20;
    settings.duplicate_percent = 10;
    settings.reorder_percent = 10;
    settings.seed = 5;
    start(settings, false);
    std::vector<uint32_t> delivered;
    for (uint32_t number = 0; number < 2000; ++number) {
        scripted->incoming.push_back(numbered(number));
        for (const auto& frame : poll()) {
            delivered.push_back(number_of(frame));
        }
        now += kMs;
    }
    for (int step = 0; step < 100; ++step) {
        now += kMs;
        for (const auto& frame : poll()) {
            delivered.push_back(number_of(frame));
        }
    }
    const LinkSimulationCounters& counters = *link->stats().simulated_received;
    // What the caller saw equals survivors plus duplicate copies, so nothing is lost beyond the
    // loss counter or added beyond the duplicate counter.
    EXPECT_EQ(delivered.size(), 2000 - counters.lost + counters.duplicated);
    // Without latency or jitter only a datagram held back arrives after one
    // sent later than it (the last few of the run may find nothing to pass them).
    size_t late = 0;
    uint32_t highest = 0;
    // A frame counts as late when a higher number was already delivered before it.
    for (size_t index = 0; index < delivered.size(); ++index) {
        if (index > 0 && delivered[index] < highest) {
            ++late;
        }
        highest = std::max(highest, delivered[index]);
    }
    EXPECT_GT(counters.reordered, 100u);
    EXPECT_LE(late, counters.reordered);
    // Up to three reordered frames near the end may find no later frame to overtake them, so
    // `late` may fall that far short of the counter.
    EXPECT_GE(late + 3, counters.reordered);
}

TEST_F(LinkConditionerTest, TheSameSeedRepeatsTheSameRun) {
    NetworkSimulation settings;
    settings.latency_ms = 30;
    settings.jitter_ms = 25;
    settings.loss_percent = 15;
    settings.duplicate_percent = 5;
    settings.reorder_percent = 5;
    settings.seed = 42;
    std::vector<std::vector<uint32_t>> runs;
    // start() replaces both the link and the scripted transport, so the second run starts empty;
    // `now` keeps running from the first run, so equal results also show the outcome depends on
    // the seed and relative timing, not on the absolute clock.
    for (int run = 0; run < 2; ++run) {
        start(settings, false);
        std::vector<uint32_t> order;
        for (uint32_t number = 0; number < 500; ++number) {
            send(number);
            now += kMs;
            poll();
        }
        run_until(now + 200 * kMs);
        for (const auto& frame : scripted->sent) {
            order.push_back(number_of(frame));
        }
        runs.push_back(order);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_LT(runs[0].size(), 500u);  // the loss did happen
}

// Every step sends one frame and receives one, half a millisecond apart; on the reliable path
// every frame must come out in order in both directions whatever the loss, duplicate and reorder
// settings are.
TEST_F(LinkConditionerTest, TcpKeepsOrderAndEveryFrameDespiteJitterAndLossSettings) {
    NetworkSimulation settings;
    settings.latency_ms = 60;
    settings.jitter_ms = 40;
    settings.loss_percent = 50;       // not for the reliable path
    settings.duplicate_percent = 50;  // neither
    settings.reorder_percent = 50;
    settings.seed = 9;
    start(settings, true);
    std::vector<uint32_t> received;
    for (uint32_t number = 0; number < 1000; ++number) {
        send(number);
        scripted->incoming.push_back(numbered(number));
        now += kMs / 2;
        for (const auto& frame : poll()) {
            received.push_back(number_of(frame));
        }
    }
    for (int step = 0; step < 200; ++step) {
        now += kMs;
        for (const auto& frame : poll()) {
            received.push_back(number_of(frame));
        }
    }
    // Checked with ASSERT, so the index loop below never runs past the received frames.
    ASSERT_EQ(received.size(), 1000u);
    ASSERT_EQ(scripted->sent.size(), 1000u);
    for (uint32_t number = 0; number < 1000; ++number) {
        EXPECT_EQ(received[number], number);
        EXPECT_EQ(number_of(scripted->sent[number]), number);
    }
}

// At 800 kbit/s the link carries 100 bytes per ms, so 996 bytes plus the 4-byte prefix take 10 ms;
// frame n leaves at (n+1)·10 ms, the 50th at 500 ms.
TEST_F(LinkConditionerTest, TcpBandwidthCapSpacesFramesBySize) {
    NetworkSimulation settings;
    settings.bandwidth_kbps = 800;  // a 1000-byte frame (prefix included) takes 10 ms
    start(settings, true);
    const int64_t sent_at = now;
    for (uint32_t number = 0; number < 50; ++number) {
        send(number, 996);
    }
    std::vector<int64_t> released_at;
    run_until(sent_at + 600 * kMs, &released_at);
    ASSERT_EQ(released_at.size(), 50u);
    EXPECT_EQ(released_at.front() - sent_at, 10 * kMs);
    EXPECT_EQ(released_at.back() - sent_at, 500 * kMs);
}

// Three frames wait on a 10 ms line; the reported round trip is the inner 300 µs plus 20000 µs,
// twice the latency.
TEST_F(LinkConditionerTest, AFullInnerQueueKeepsFramesInLineAndTheQueueDepthCountsThem) {
    NetworkSimulation settings;
    settings.latency_ms = 10;
    start(settings, true);
    for (uint32_t number = 0; number < 3; ++number) {
        send(number);
    }
    EXPECT_EQ(link->stats().send_queue_depth, 3u);
    EXPECT_EQ(link->stats().round_trip_us, 300 + 20000);
    // With the inner queue refusing, due frames stay on the line and are still counted in the
    // depth; later they must leave in their original order, ahead of the frame sent after.
    scripted->refuse_as_full = true;
    run_until(now + 20 * kMs);
    EXPECT_TRUE(scripted->sent.empty());
    EXPECT_EQ(link->stats().send_queue_depth, 3u);
    scripted->refuse_as_full = false;
    send(3);
    run_until(now + 20 * kMs);
    ASSERT_EQ(scripted->sent.size(), 4u);
    for (uint32_t number = 0; number < 4; ++number) {
        EXPECT_EQ(number_of(scripted->sent[number]), number);
    }
    EXPECT_EQ(link->stats().send_queue_depth, 0u);
}

TEST_F(LinkConditionerTest, AFullDelayLineRefusesTheSendAsAFullQueue) {
    NetworkSimulation settings;
    settings.latency_ms = 1000;
    start(settings, true);
    std::string error;
    // With a 1000 ms latency nothing leaves during the loop, so the line holds exactly
    // kMaxDelayedFrames and one more is refused as a full queue.
    for (size_t index = 0; index < kMaxDelayedFrames; ++index) {
        ASSERT_EQ(link->send(numbered(1), error), SendStatus::ok) << error;
    }
    EXPECT_EQ(link->send(numbered(2), error), SendStatus::queue_full);
}

// The line's byte limit bounds what waits at once, not what ever passed:
// a long match moves many times that through both directions, and the line
// keeps reading from the server and taking sends.
TEST_F(LinkConditionerTest, MoreThanTheLineLimitInTotalKeepsFlowingBothWays) {
    NetworkSimulation settings;
    settings.latency_ms = 5;
    start(settings, true);
    constexpr size_t kFrameBytes = 1u << 20;
    // Three times the line's byte limit in 1 MiB frames, sent and received one per step.
    const uint32_t frames = static_cast<uint32_t>(3 * kMaxDelayedBytes / kFrameBytes);
    uint32_t received = 0;
    // One extra step sends nothing and only drains the last frame; each step moves 10 ms, past the
    // 5 ms latency, so the line never holds more than a frame or two each way.
    for (uint32_t step = 0; step <= frames; ++step) {
        if (step < frames) {
            send(step, kFrameBytes);
            scripted->incoming.push_back(numbered(step, kFrameBytes));
        }
        now += 10 * kMs;
        for (const std::vector<uint8_t>& frame : poll()) {
            ASSERT_EQ(number_of(frame), received);
            ++received;
        }
    }
    EXPECT_EQ(received, frames);
    EXPECT_EQ(scripted->sent.size(), frames);
    // Half the byte limit fits at once afterwards, so nothing passed earlier is still counted
    // against the line.
    EXPECT_EQ(link->queue_room(1, kMaxDelayedBytes / 2), QueueRoom::now);
    EXPECT_EQ(link->stats().send_queue_depth, 0u);
}

// A frame the real transport would refuse is refused by the simulated link
// at once, with the real transport's answer and text, on both paths.
TEST_F(LinkConditionerTest, AFrameTooLargeForTheTransportIsRefusedAtOnce) {
    // Run on both paths; start() replaces the link and the scripted transport each time.
    for (const bool reliable : {true, false}) {
        NetworkSimulation settings;
        settings.latency_ms = 10;
        start(settings, reliable);
        scripted->max_frame = 100;
        std::string error;
        // 101 bytes exceed the scripted 100-byte limit and the empty frame is always refused; both
        // answers come at send time, before any delay.
        EXPECT_EQ(link->send(std::vector<uint8_t>(101, 1), error), SendStatus::too_large) << reliable;
        EXPECT_EQ(error, "frame does not fit the scripted link");
        EXPECT_EQ(link->send({}, error), SendStatus::too_large) << reliable;
        EXPECT_EQ(link->send(std::vector<uint8_t>(100, 2), error), SendStatus::ok) << reliable;
        EXPECT_EQ(link->stats().send_queue_depth, 1u) << "only the frame that fits is on the line";
        run_until(now + 20 * kMs);
        ASSERT_EQ(scripted->sent.size(), 1u);
        EXPECT_EQ(scripted->sent[0], std::vector<uint8_t>(100, 2));
    }
}

// Closing sends the line: every frame on it goes to the real transport in
// order without waiting for its delay, as far as the real queue takes them,
// and the rest follows as it makes room.
TEST_F(LinkConditionerTest, LingeringSendsTheWholeLineInOrderWithoutItsDelay) {
    // A 10000 ms latency means no frame is due during the test, so only linger() can move them.
    for (const bool reliable : {true, false}) {
        NetworkSimulation settings;
        settings.latency_ms = 10000;
        start(settings, reliable);
        for (uint32_t number = 0; number < 5; ++number) {
            send(number);
        }
        scripted->incoming.push_back(numbered(99));
        scripted->refuse_as_full = true;
        // While the inner queue refuses, linger reports it is still sending and nothing reaches
        // the transport; once room returns all five go in order.
        EXPECT_EQ(link->linger(), LingerStatus::sending) << reliable;
        EXPECT_TRUE(scripted->sent.empty());
        scripted->refuse_as_full = false;
        EXPECT_EQ(link->linger(), LingerStatus::done) << reliable;
        ASSERT_EQ(scripted->sent.size(), 5u) << reliable;
        for (uint32_t number = 0; number < 5; ++number) {
            EXPECT_EQ(number_of(scripted->sent[number]), number);
        }
        EXPECT_EQ(link->stats().send_queue_depth, 0u);
    }
}

// A reliable packet's fragments are queued whole or not at all: the delay
// line answers for its room before the first of them.
TEST_F(LinkConditionerTest, QueueRoomIsTheDelayLinesRoom) {
    NetworkSimulation settings;
    settings.latency_ms = 1000;
    start(settings, true);
    // queue_room(frames, bytes) answers now while the line has room, never when the request
    // exceeds the line's whole capacity, and later when it would fit once frames already waiting
    // leave.
    EXPECT_EQ(link->queue_room(kMaxDelayedFrames, 0), QueueRoom::now);
    EXPECT_EQ(link->queue_room(kMaxDelayedFrames + 1, 0), QueueRoom::never);
    std::string error;
    ASSERT_EQ(link->send(numbered(1), error), SendStatus::ok) << error;
    // With one frame held, kMaxDelayedFrames − 1 still fit, while the full count must wait.
    EXPECT_EQ(link->queue_room(kMaxDelayedFrames - 1, 0), QueueRoom::now);
    EXPECT_EQ(link->queue_room(kMaxDelayedFrames, 0), QueueRoom::later);
}

}  // namespace
}  // namespace zeq::network
