// The relay's memory of which datagrams a session has had, and the sequence
// number it reads from them, without sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "network/data_plane_envelope.h"
#include "network/peer_packet_header.h"
#include "relay/replay_window.h"
#include "relay/routing.h"

namespace zeq::relay {
namespace {

namespace net = zeq::network;
using Verdict = ReplayWindow::Verdict;
// Checks ReplayWindow's verdicts (newer, unseen, seen) twice: against a scripted table, and
// against a std::set model over many generated steps. Then it checks stamp_datagram. That function
// takes an envelope's bytes and the RouteDecision from route_envelope, and gives either the inner
// peer packet's sequence or a digest of the whole envelope. In the window tests, check always
// comes before mark for each number. So every expected verdict is what the window says of a number
// before it is recorded. The stamp test routes each envelope first, because stamp_datagram needs
// the decision.
constexpr uint32_t kSpan = ReplayWindow::kSpan;

// Gives each verdict a name so that EXPECT_STREQ failures print a word, not an enum value. "?" is
// returned only for a value outside the three cases.
const char* name_of(Verdict verdict) {
    switch (verdict) {
    case Verdict::newer:
        return "newer";
    case Verdict::unseen:
        return "unseen";
    case Verdict::seen:
        return "seen";
    }
    return "?";
}

// Trace: after 1 and 5 are marked, 3 lies below newest 5 and is unmarked, so it is unseen. Marking
// 5 + kSpan moves newest up. Now 6 is kSpan - 1 behind it and still tracked, while 5 is exactly
// kSpan behind and refused as seen.
TEST(RelayReplayWindow, EachNumberPassesOnceAndTheOldestAreRefused) {
    ReplayWindow window;
    struct Step {
        uint32_t sequence;
        Verdict verdict;  // before it is marked
    };
    // 0 is seen from the first step, before anything is marked; the set model below starts with
    // {0} for the same reason.
    const Step steps[] = {
        {0, Verdict::seen},                                                                     // no packet carries 0
        {1, Verdict::newer},  {1, Verdict::seen},   {5, Verdict::newer}, {3, Verdict::unseen},  // reordered
        {3, Verdict::seen},   {2, Verdict::unseen}, {5, Verdict::seen},  {5 + kSpan, Verdict::newer},
        {6, Verdict::unseen},  // the oldest number the window still tells apart
        {5, Verdict::seen},    // one further back is too old
        {4, Verdict::seen},   {6, Verdict::seen},
    };
    // Every step is marked, even the refused ones. The later rows show that marking a seen or
    // too-old number leaves later verdicts as expected, and leaves newest unchanged.
    for (const Step& step : steps) {
        EXPECT_STREQ(name_of(window.check(step.sequence)), name_of(step.verdict)) << "sequence " << step.sequence;
        window.mark(step.sequence);
    }
    // newest is the largest number marked; the later, smaller numbers never lower it.
    EXPECT_EQ(window.newest(), 5 + kSpan);
}

// Against a plain set of every number marked, over steps that move the
// newest number by every kind of distance (within a word, across words,
// exactly the span, beyond it) and look back into the window.
TEST(RelayReplayWindow, AgreesWithASetOfEveryNumberMarked) {
    // The model: marked holds 0 and every number marked, and newest mirrors the largest of them,
    // as the window should.
    ReplayWindow window;
    std::set<uint32_t> marked = {0};
    uint32_t newest = 0;
    // Fixed nonzero seed for a xorshift-style generator: every run draws the same steps, so a
    // failing step number reproduces. A zero state would stay zero for ever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next_random = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // 3 * kSpan moves newest past the whole window at once, so every number still tracked falls
    // out in one step.
    const uint32_t jumps[] = {1, 2, 63, 64, 65, 127, 128, 129, 500, kSpan - 1, kSpan, kSpan + 1, 3 * kSpan};
    for (int step = 0; step < 20000; ++step) {
        const uint64_t draw = next_random();
        uint32_t sequence = 0;
        // About one draw in three moves forward by a listed jump. The rest look back by up to
        // kSpan + 63, which reaches up to 63 numbers past the window's far edge.
        if (draw % 3 == 0) {
            sequence = newest + jumps[(draw >> 8) % (sizeof jumps / sizeof jumps[0])];
        } else {
            const uint32_t back = static_cast<uint32_t>((draw >> 8) % (kSpan + 64));
            // A look-back larger than newest clamps to 0, which both the model and the window
            // treat as seen.
            sequence = back > newest ? 0 : newest - back;
        }
        Verdict expected = Verdict::unseen;
        // Expected verdict: above newest is newer. At a distance of kSpan or more it is seen
        // whether or not it was marked; for example, newest - kSpan is seen even if never marked.
        // Otherwise it depends on the set.
        if (sequence > newest) {
            expected = Verdict::newer;
        } else if (newest - sequence >= kSpan || marked.count(sequence) != 0) {
            expected = Verdict::seen;
        }
        // ASSERT stops at the first disagreement, so the message names the step where window and
        // model first part.
        ASSERT_STREQ(name_of(window.check(sequence)), name_of(expected))
            << "step " << step << ": sequence " << sequence << ", newest " << newest;
        // Roughly three draws in four mark the number. The others only check, so unmarked numbers
        // inside the window keep being asked about. Bits from 40 up decide this, apart from the
        // low bits that picked the sequence.
        if ((draw >> 40) % 4 != 0) {
            window.mark(sequence);
            marked.insert(sequence);
            newest = std::max(newest, sequence);
        }
    }
}

// Fails the test if encoding reports an error, but still returns whatever bytes were produced.
std::vector<uint8_t> envelope_with(const net::DataPlaneEnvelope& record) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(net::encode_envelope(record, bytes, error)) << error;
    return bytes;
}

// A peer packet over a three-byte body, with total_length matching the body; only sequence and
// transfer mode vary between calls.
std::vector<uint8_t> data_packet(uint32_t sequence, uint8_t mode) {
    net::PeerPacketHeader header;
    header.transfer_mode = mode;
    header.sequence = sequence;
    header.total_length = 3;
    header.session_nonce = 77;
    const uint8_t bytes[] = {'a', 'b', 'c'};
    return net::build_peer_packet(header, bytes, sizeof bytes);
}

// The number is read behind every header an envelope can have, and only
// from a P2P envelope that holds a whole peer packet header; anything else
// is told by a digest of the whole envelope.
TEST(RelayReplayWindow, AStampIsThePeerPacketsSequenceOrTheEnvelopesDigest) {
    // Sets target_slot only for direct routes and target_mask only for mask routes. Source slot 2
    // matches the sender passed to route_envelope below, so every P2P case forwards.
    const auto p2p = [](uint8_t route, std::vector<uint8_t> payload) {
        net::DataPlaneEnvelope record;
        record.message_kind = net::kMessageKindP2p;
        record.p2p_metadata = net::kP2pMetadataKtpv;
        record.route_kind = route;
        record.source_slot = 2;
        if (route == net::kRouteDirect) {
            record.target_slot = 1;
        }
        if (route == net::kRouteTargetMask) {
            record.target_mask = 1;
        }
        record.payload = std::move(payload);
        return record;
    };
    // The fragment envelope still carries a whole peer packet as payload, so the sequence is read
    // from behind the fragment fields.
    net::DataPlaneEnvelope fragment = p2p(net::kRouteBroadcast, data_packet(0x01020304, 0));
    fragment.flags = 2;
    fragment.has_fragment = true;
    fragment.fragment_count = 1;
    fragment.fragment_total_length = 3;
    // A valid peer packet inside a custom-kind envelope: no sequence is read, because the envelope
    // is not P2P.
    net::DataPlaneEnvelope custom;
    custom.message_kind = 0;
    custom.custom_type = "game";
    custom.source_slot = 2;
    custom.payload = data_packet(9, 0);
    // Same packet with its first byte changed, so the header no longer matches.
    std::vector<uint8_t> wrong_magic = data_packet(9, 0);
    wrong_magic[0] = 'X';
    // One byte short of a peer packet header.
    std::vector<uint8_t> short_header = data_packet(9, 0);
    short_header.resize(net::kPeerPacketHeaderBytes - 1);

    struct Case {
        const char* name;
        net::DataPlaneEnvelope record;
        bool has_sequence;
        uint32_t sequence;
    };
    const Case cases[] = {
        {"room host route", p2p(net::kRouteRoomHost, data_packet(7, 0)), true, 7},
        {"broadcast, ordered", p2p(net::kRouteBroadcast, data_packet(0xFFFFFFFF, 1)), true, 0xFFFFFFFF},
        {"direct route", p2p(net::kRouteDirect, data_packet(8, 0)), true, 8},
        {"target mask", p2p(net::kRouteTargetMask, data_packet(9, 1)), true, 9},
        {"fragment metadata", fragment, true, 0x01020304},
        {"custom kind", custom, false, 0},
        {"no peer packet", p2p(net::kRouteBroadcast, {'h', 'i'}), false, 0},
        {"another magic", p2p(net::kRouteBroadcast, wrong_magic), false, 0},
        {"a header cut short", p2p(net::kRouteBroadcast, short_header), false, 0},
    };
    // Collects the digest of each no-sequence case; a repeated insert would mean two different
    // envelopes share a digest.
    std::set<uint64_t> digests;
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = envelope_with(c.record);
        // Sender 2 on a roster of slots 1 and 2. Every case must forward, since stamp_datagram is
        // given this decision.
        const RouteDecision decision = route_envelope(bytes.data(), bytes.size(), 2, slot_bit(1) | slot_bit(2));
        ASSERT_EQ(decision.verdict, RouteVerdict::forward) << c.name;
        const DatagramStamp stamp = stamp_datagram(bytes.data(), bytes.size(), decision);
        EXPECT_EQ(stamp.has_sequence, c.has_sequence) << c.name;
        if (c.has_sequence) {
            EXPECT_EQ(stamp.sequence, c.sequence) << c.name;
            // Sequence-stamped cases stop here; only digest-stamped ones get the checks below.
            continue;
        }
        // The same bytes give the same digest; one byte changed, another.
        EXPECT_TRUE(digests.insert(stamp.digest).second) << c.name;
        EXPECT_EQ(stamp_datagram(bytes.data(), bytes.size(), decision).digest, stamp.digest) << c.name;
        // Flips the lowest bit of the last payload byte, so the digest must cover the payload's
        // tail.
        bytes.back() ^= 0x01;
        EXPECT_NE(stamp_datagram(bytes.data(), bytes.size(), decision).digest, stamp.digest) << c.name;
    }
}

}  // namespace
}  // namespace zeq::relay
