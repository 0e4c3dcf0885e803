// Sending peer packets: fragment sizing, sequences and message ids,
// addressing, failures of the transports, round trips into a receiving
// session in every transfer mode, and the host announcement.

#include <gtest/gtest.h>

#include <string>

#include "network/peer_packet_sender.h"
#include "peer_packet_test_support.h"

namespace zeq::network {
namespace {

using namespace zeq::network::testing;

// Nonce put in every send context; the receiving session learns the same value in the fixture.
constexpr uint64_t kNonce = 0xCAFEF00D12345678ull;

// A connected sender in room {1, 2, 3, 5, 64} with 65536-byte frames and 1200-byte UDP payloads.
// An unreliable packet therefore holds at most 1200 − 33 = 1167 bytes after the 33-byte peer
// header.
PeerPacketSendContext room_context(int32_t own_slot) {
    PeerPacketSendContext context;
    context.connected = true;
    context.own_slot = own_slot;
    context.room_slots = {1, 2, 3, 5, 64};
    context.frame_max_bytes = 65536;
    context.udp_payload_max_bytes = 1200;
    context.session_nonce = kNonce;
    return context;
}

TEST(PeerPacketFragmentSizeTest, LeavesRoomForFramingAndHeader) {
    struct Case {
        uint32_t frame_max_bytes;
        bool fits;
        size_t fragment_size;
    };
    // 2094 is the smallest limit that leaves a one-byte fragment, and 2093 leaves none. 45782
    // gives 32767, and from 45783 upward, through 0xFFFFFFFF, fragments stay capped at 32768. A
    // limit of 0 or 2048 does not fit at all.
    const Case cases[] = {
        {65536, true, 32768}, {4096, true, 1503},   {2094, true, 1},      {2093, false, 0},           {2048, false, 0},
        {0, false, 0},        {45783, true, 32768}, {45782, true, 32767}, {0xFFFFFFFFu, true, 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame_max_bytes);
        size_t size = 0;
        EXPECT_EQ(reliable_fragment_size(c.frame_max_bytes, size), c.fits);
        if (c.fits) {
            EXPECT_EQ(size, c.fragment_size);
        }
    }
}

class SendTest : public ::testing::Test {
protected:
    // The sender plays slot 2 and the receiver slot 3. The receiver learns kNonce in the
    // constructor so that data is delivered rather than kept; clock is declared before receiver,
    // which uses it.
    SendTest() : sender_owner(2), receiver_owner(3), receiver(receiver_owner, clock.function(), [] { return 0u; }) {
        announce_to(receiver, kNonce);
    }

    SendPacketResult send(int64_t target, const Bytes& packet, int64_t mode) {
        return sender.send_packet(context, target, packet, mode, sender_owner);
    }

    // Hands every frame sent so far to the receiving session, as the
    // transport it went over would.
    void pass_frames_to_receiver() {
        // Reliable frames go in first, marked as TCP arrivals, then unreliable ones as UDP, each
        // with the envelope's source slot as sender.
        for (const Bytes& frame : sender_owner.reliable) {
            PeerPacketHeader header;
            DataPlaneEnvelope envelope = open_frame(frame, header);
            receiver.receive(envelope.source_slot, envelope.payload.data(), envelope.payload.size(), true);
        }
        for (const Bytes& frame : sender_owner.unreliable) {
            PeerPacketHeader header;
            DataPlaneEnvelope envelope = open_frame(frame, header);
            receiver.receive(envelope.source_slot, envelope.payload.data(), envelope.payload.size(), false);
        }
        // Clearing keeps a later call from handing over the same frames again.
        sender_owner.reliable.clear();
        sender_owner.unreliable.clear();
    }

    FakeClock clock;
    PeerPacketSendContext context = room_context(2);
    PeerPacketSender sender;
    FakeOwner sender_owner;
    FakeOwner receiver_owner;
    PeerPacketSession receiver;
};

// 16 MiB in 32768-byte fragments makes 16777216 / 32768 = 512 frames. All of them share sequence 1
// and message id 1, because the numbers count packets, not fragments.
TEST_F(SendTest, A16MiBReliablePacketGoesOutAs512FragmentsAndComesBackWhole) {
    const Bytes packet = pattern(kMaxPeerPacketBytes);
    ASSERT_EQ(send(3, packet, kTransferReliable), SendPacketResult::ok);
    ASSERT_EQ(sender_owner.reliable.size(), 512u);
    EXPECT_TRUE(sender_owner.unreliable.empty());
    for (size_t i = 0; i < sender_owner.reliable.size(); ++i) {
        PeerPacketHeader header;
        DataPlaneEnvelope envelope = open_frame(sender_owner.reliable[i], header);
        ASSERT_EQ(envelope.payload.size(), kPeerPacketHeaderBytes + 32768);
        // Fragmenting is carried in the peer header, not flagged in the envelope.
        EXPECT_FALSE(envelope.has_fragment);
        EXPECT_EQ(header.kind, kPeerPacketData);
        EXPECT_EQ(header.transfer_mode, kTransferReliable);
        EXPECT_EQ(header.sequence, 1u);
        EXPECT_EQ(header.message_id, 1u);
        EXPECT_EQ(header.fragment_index, i);
        EXPECT_EQ(header.fragment_count, 512u);
        EXPECT_EQ(header.total_length, kMaxPeerPacketBytes);
        EXPECT_EQ(header.session_nonce, kNonce);
        // Stops at the first fragment that fails, instead of repeating the failure up to 512
        // times.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    pass_frames_to_receiver();
    ASSERT_EQ(receiver_owner.delivered.size(), 1u);
    // EXPECT_TRUE on == keeps gtest from printing two 16 MiB buffers on failure.
    EXPECT_TRUE(receiver_owner.delivered[0].packet == packet);
    EXPECT_EQ(receiver_owner.delivered[0].sender, 2);
    EXPECT_EQ(receiver.reassembly().partial_count(), 0u);
}

TEST_F(SendTest, TheLastFragmentCarriesTheRestAndCountStopsAt4096) {
    context.frame_max_bytes = 4096;  // 1503-byte fragments
    // 3016 bytes split as 1503, 1503 and 10, so the third frame holds only 10 payload bytes.
    const Bytes packet = pattern(1503 * 2 + 10);
    ASSERT_EQ(send(0, packet, kTransferReliable), SendPacketResult::ok);
    ASSERT_EQ(sender_owner.reliable.size(), 3u);
    PeerPacketHeader last;
    DataPlaneEnvelope envelope = open_frame(sender_owner.reliable[2], last);
    EXPECT_EQ(envelope.payload.size(), kPeerPacketHeaderBytes + 10);
    pass_frames_to_receiver();
    ASSERT_EQ(receiver_owner.delivered.size(), 1u);
    EXPECT_EQ(receiver_owner.delivered[0].packet, packet);

    context.frame_max_bytes = 2094;  // 1-byte fragments
    // 4097 one-byte fragments exceed the 4096 cap, so the packet is refused before any frame goes
    // out; 4096 fragments are allowed.
    EXPECT_EQ(send(0, pattern(4097), kTransferReliable), SendPacketResult::invalid_parameter);
    EXPECT_TRUE(sender_owner.reliable.empty());
    ASSERT_EQ(send(0, pattern(4096), kTransferReliable), SendPacketResult::ok);
    EXPECT_EQ(sender_owner.reliable.size(), 4096u);
}

TEST_F(SendTest, RefusedPacketsSendNothing) {
    struct Case {
        const char* name;
        std::function<void(PeerPacketSendContext&)> edit;
        int64_t target;
        size_t size;
        int64_t mode;
        bool takes_a_sequence;  // refused only when its envelope is encoded
    };
    auto keep = [](PeerPacketSendContext&) {};
    // Mode 2 is reliable. 65 lies above the highest slot 64, and 1200 − 33 + 1 = 1168 is one byte
    // past the unreliable limit.
    const Case cases[] = {
        {"not connected", [](PeerPacketSendContext& c) { c.connected = false; }, 0, 10, 2, false},
        {"empty packet", keep, 0, 0, 2, false},
        {"above 16 MiB", keep, 0, kMaxPeerPacketBytes + 1, 2, false},
        {"mode 3", keep, 0, 10, 3, false},
        {"mode -1", keep, 0, 10, -1, false},
        {"to ourselves", keep, 2, 10, 2, false},
        {"to a slot not in the room", keep, 4, 10, 2, false},
        {"to a slot above 64", keep, 65, 10, 2, false},
        {"frames too small", [](PeerPacketSendContext& c) { c.frame_max_bytes = 2093; }, 0, 10, 2, false},
        {"unreliable too large", keep, 0, 1200 - 33 + 1, 0, false},
        {"ordered too large", keep, 0, 1200 - 33 + 1, 1, false},
        // Checked before anything is taken, like every other refusal.
        {"mask without anyone",
         [](PeerPacketSendContext& c) {
             // Target -1 excludes slot 1, and slot 2 is ourselves, so the mask would be empty.
             c.room_slots = {1, 2};
         },
         -1, 10, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerPacketSendContext edited = room_context(2);
        c.edit(edited);
        // Comparing last_sequence before and after each refusal shows whether it used up a
        // sequence.
        const uint32_t sequence_before = sender.last_sequence();
        EXPECT_EQ(sender.send_packet(edited, c.target, pattern(c.size), c.mode, sender_owner),
                  SendPacketResult::invalid_parameter);
        EXPECT_TRUE(sender_owner.reliable.empty());
        EXPECT_TRUE(sender_owner.unreliable.empty());
        EXPECT_TRUE(sender_owner.ended.empty());
        EXPECT_EQ(sender.last_sequence(), sequence_before + (c.takes_a_sequence ? 1 : 0));
    }
    // The largest unreliable packet that fits the datagram limit goes out.
    EXPECT_EQ(send(0, pattern(1200 - 33), kTransferUnreliable), SendPacketResult::ok);
    EXPECT_EQ(sender_owner.unreliable.size(), 1u);
}

// Every target form in every transfer mode: the envelope's route, and what
// a player in the room receives from it.
TEST_F(SendTest, RoundTripsInEveryModeAndAddressingForm) {
    struct Target {
        int64_t target;
        uint8_t route_kind;
        uint8_t target_slot;
        uint64_t target_mask;
    };
    // Bit n of the mask stands for slot n + 1, and our own slot 2 (bit 1) is never set. -3 drops
    // slot 3, leaving 1, 5 and 64 (bits 0, 4, 63). -1 drops slot 1. -9 and INT64_MIN name no slot
    // in the room, so all others are included.
    const Target targets[] = {
        {0, kRouteBroadcast, 0, 0},
        {1, kRouteRoomHost, 0, 0},
        {3, kRouteDirect, 3, 0},
        {64, kRouteDirect, 64, 0},
        // Room {1, 2, 3, 5, 64}, we are 2: everyone else but the excluded slot.
        {-3, kRouteTargetMask, 0, (1ull << 0) | (1ull << 4) | (1ull << 63)},
        {-1, kRouteTargetMask, 0, (1ull << 2) | (1ull << 4) | (1ull << 63)},
        {-9, kRouteTargetMask, 0, (1ull << 0) | (1ull << 2) | (1ull << 4) | (1ull << 63)},
        {INT64_MIN, kRouteTargetMask, 0, (1ull << 0) | (1ull << 2) | (1ull << 4) | (1ull << 63)},
    };
    uint32_t expected_sequence = 0;
    for (uint8_t mode : {kTransferUnreliable, kTransferUnreliableOrdered, kTransferReliable}) {
        for (const Target& t : targets) {
            SCOPED_TRACE(::testing::Message() << "mode " << int(mode) << " target " << t.target);
            // C++ remainders of negative targets are negative, so sizes stay between 94 and 106;
            // the mode is also passed to pattern so contents differ between modes.
            const Bytes packet = pattern(100 + t.target % 7, mode);
            ASSERT_EQ(send(t.target, packet, mode), SendPacketResult::ok);
            ++expected_sequence;
            // Reliable mode leaves through the TCP list, the other modes through UDP.
            auto& frames = mode == kTransferReliable ? sender_owner.reliable : sender_owner.unreliable;
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(sender_owner.reliable.size() + sender_owner.unreliable.size(), 1u);

            PeerPacketHeader header;
            DataPlaneEnvelope envelope = open_frame(frames[0], header);
            EXPECT_EQ(envelope.flags, 0);
            EXPECT_EQ(envelope.message_kind, kMessageKindP2p);
            EXPECT_EQ(envelope.p2p_metadata, kP2pMetadataKtpv);
            EXPECT_EQ(envelope.source_slot, 2);
            EXPECT_EQ(envelope.route_kind, t.route_kind);
            EXPECT_EQ(envelope.target_slot, t.target_slot);
            EXPECT_EQ(envelope.target_mask, t.target_mask);
            EXPECT_EQ(header.sequence, expected_sequence);
            // Sequence and message id rise together by one for each send, starting at 1 and
            // continuing across modes.
            EXPECT_EQ(header.message_id, expected_sequence);
            EXPECT_EQ(header.fragment_count, 1u);

            receiver_owner.delivered.clear();
            pass_frames_to_receiver();
            ASSERT_EQ(receiver_owner.delivered.size(), 1u);
            EXPECT_EQ(receiver_owner.delivered[0].packet, packet);
            EXPECT_EQ(receiver_owner.delivered[0].sender, 2);
            EXPECT_EQ(receiver_owner.delivered[0].mode, mode);
        }
    }
    // 3 modes × 8 targets = 24 sends, so the next message id is 25.
    EXPECT_EQ(sender.next_message_id(), expected_sequence + 1);
}

TEST_F(SendTest, AFullQueueIsBusyAndAnyOtherSendFailureEndsTheConnection) {
    // 1503-byte fragments split 5000 bytes into 4 frames (1503 × 3 = 4509, leaving 491 for the
    // last).
    context.frame_max_bytes = 4096;
    // The first two fragments are accepted, then the third is refused as full, which makes the
    // send report queue_full.
    sender_owner.accept_sends = 2;
    sender_owner.send_status = SendStatus::queue_full;
    sender_owner.send_error = "TCP data-plane send queue is full";
    EXPECT_EQ(send(0, pattern(5000), kTransferReliable), SendPacketResult::queue_full);
    EXPECT_EQ(sender_owner.reliable.size(), 2u);  // queued fragments stay queued
    EXPECT_TRUE(sender_owner.ended.empty());

    sender_owner.reliable.clear();
    sender_owner.accept_sends = 0;
    sender_owner.send_status = SendStatus::not_connected;
    sender_owner.send_error = "UDP data-plane socket failed";
    // An unreliable send refused as not_connected yields connection_error and ends the connection
    // locally with the transport's message.
    EXPECT_EQ(send(3, pattern(10), kTransferUnreliable), SendPacketResult::connection_error);
    ASSERT_EQ(sender_owner.ended.size(), 1u);
    EXPECT_EQ(sender_owner.ended[0].message, "UDP data-plane socket failed");
    EXPECT_FALSE(sender_owner.ended[0].remote);
    // Both sends used a sequence, including the one that failed.
    EXPECT_EQ(sender.last_sequence(), 2u);
}

class AnnouncementTest : public ::testing::Test {
protected:
    // Host slot 1 with random value 0xDEADBEEF and a fixed clock, so the chosen nonce is
    // predictable.
    AnnouncementTest() : host_owner(1), host(host_owner, clock.function(), [] { return 0xDEADBEEFu; }) {
        clock.now = 0x0000000500000123;
    }

    FakeClock clock;
    FakeOwner host_owner;
    PeerPacketSession host;
};

TEST_F(AnnouncementTest, TheHostAnnouncesANewNonceThatPeersLearn) {
    host.start_hosting();
    // 0xDEADBEEF00000000 XOR 0x0000000500000123 gives 0xDEADBEEA00000123.
    const uint64_t nonce = (0xDEADBEEFull << 32) ^ 0x0000000500000123ull;
    EXPECT_EQ(host.session_nonce(), nonce);
    EXPECT_EQ(host.last_announce_at(), clock.now);
    ASSERT_EQ(host_owner.reliable.size(), 1u);
    EXPECT_TRUE(host_owner.unreliable.empty());

    PeerPacketHeader header;
    DataPlaneEnvelope envelope = open_frame(host_owner.reliable[0], header);
    EXPECT_EQ(envelope.flags, 0);
    EXPECT_EQ(envelope.message_kind, kMessageKindP2p);
    EXPECT_EQ(envelope.route_kind, kRouteBroadcast);
    EXPECT_EQ(envelope.source_slot, 1);
    EXPECT_EQ(envelope.p2p_metadata, kP2pMetadataKtpv);
    EXPECT_FALSE(envelope.has_fragment);
    PeerPacketHeader expected = control_header(kPeerPacketHostAnnouncement, nonce);
    // The announcement is a whole control packet (count 1) whose payload is '{' '}'.
    expected.fragment_count = 1;
    EXPECT_EQ(envelope.payload, peer_packet(expected, {'{', '}'}));

    FakeOwner peer_owner(4);
    PeerPacketSession peer(peer_owner, clock.function(), [] { return 0u; });
    // A peer at slot 4 learns the nonce from the host's frame arriving over TCP.
    peer.receive(envelope.source_slot, envelope.payload.data(), envelope.payload.size(), true);
    EXPECT_EQ(peer.session_nonce(), nonce);
}

TEST(PeerPacketNonceTest, IsRandomBitsXorClockAndNeverZero) {
    // The random word goes in the high 32 bits and is XORed with the clock; a zero result becomes
    // 1, as in (0, 0), and in (1, 1 << 32), where both sides set the same bit and cancel out.
    EXPECT_EQ(choose_session_nonce(0x01020304, 0x0A0B0C0D), 0x010203040A0B0C0Dull);
    EXPECT_EQ(choose_session_nonce(0, 0), 1u);
    EXPECT_EQ(choose_session_nonce(1, int64_t{1} << 32), 1u);

    // The system source: eight draws that are all the same would mean a
    // constant, not a random source (chance 2^-224).
    const uint32_t first = platform::random_u32();
    bool differs = false;
    // || stops drawing once one value has differed.
    for (int i = 0; i < 7; ++i) {
        differs = differs || platform::random_u32() != first;
    }
    EXPECT_TRUE(differs);
}

TEST(PeerPacketAnnounceConditionsTest, OnlyAConnectedHostWithANonceAnnounces) {
    struct Case {
        const char* name;
        int32_t own_slot;
        int64_t status;
        bool hosting;
        bool sends;
    };
    // Status 2 is the connected case and 1 is "still connecting", per the case names.
    const Case cases[] = {
        {"connected host", 1, 2, true, true},
        {"not the host", 2, 2, true, false},
        {"still connecting", 1, 1, true, false},
        {"no nonce yet", 1, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOwner owner(c.own_slot);
        owner.status = c.status;
        FakeClock clock;
        PeerPacketSession session(owner, clock.function(), [] { return 7u; });
        if (c.hosting) {
            session.start_hosting();
        }
        // In the sending case, start_hosting has already sent one announcement, so announce()
        // makes two; when the conditions fail, both send nothing.
        session.announce();
        EXPECT_EQ(owner.reliable.size(), c.sends ? 2u : 0u);
        // last_announce_at stays 0 when nothing was sent.
        EXPECT_EQ(session.last_announce_at(), c.sends ? clock.now : 0);
    }
}

TEST_F(AnnouncementTest, AnnouncesAgainEveryFiveSeconds) {
    host.start_hosting();
    const int64_t first = clock.now;
    // One nanosecond short of the interval is not yet due; reaching the interval exactly is due.
    clock.now = first + kHostAnnounceIntervalNs - 1;
    host.announce_if_due();
    EXPECT_EQ(host_owner.reliable.size(), 1u);
    clock.now = first + kHostAnnounceIntervalNs;
    host.announce_if_due();
    EXPECT_EQ(host_owner.reliable.size(), 2u);
    EXPECT_EQ(host.last_announce_at(), clock.now);
}

TEST_F(AnnouncementTest, AFailedAnnouncementEndsTheConnectionEvenWhenTheQueueIsFull) {
    // Unlike data sends, which report queue_full and stay connected, a full queue during the
    // announcement ends the connection.
    host_owner.accept_sends = 0;
    host_owner.send_status = SendStatus::queue_full;
    host_owner.send_error = "TCP data-plane send queue is full";
    host.start_hosting();
    ASSERT_EQ(host_owner.ended.size(), 1u);
    EXPECT_EQ(host_owner.ended[0].message, "TCP data-plane send queue is full");
    EXPECT_FALSE(host_owner.ended[0].remote);
    // A failed announcement does not record an announce time.
    EXPECT_EQ(host.last_announce_at(), 0);
}

}  // namespace
}  // namespace zeq::network
