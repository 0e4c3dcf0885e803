/*
 * Tests TcpTransport against a local test server: the JSON handshake, the length-prefixed framing
 * in both directions, the bounds on the send queue and on frame sizes, and what failure and close
 * leave behind. A transport moves between idle, connected and failed. connect sends a handshake,
 * reads an acknowledgement and takes the slot roster from it. send only queues a frame, and poll
 * both writes that queue and reads incoming frames, so most tests call poll (often via poll_until)
 * before the server can see anything. The memory tests read heap and virtual-size figures from the
 * platform and are skipped or weakened where it gives none.
 */
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "network/tcp_transport.h"
#include "network_test_server.h"

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand so the heap figure can come from the sanitizer's allocator when the address
// sanitizer is on.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace zeq::network {
namespace {

using test::Bytes;
using test::ByteWriter;
using test::Frames;
using test::TcpTestServer;

// The trailing comma means any members passed to ack_with must be non-empty so that the JSON still
// parses.
const std::string kAckHead = R"({"type":"reliable_handshake_ack","selectedEnvelopeVersion":1,)";

// An acknowledgement with version 1 and the given slot members.
std::string ack_with(const std::string& members) { return kAckHead + members + "}"; }

// A connected transport and the server's end of it.
class TcpSession : public ::testing::Test {
protected:
    // frame_max_bytes is passed through to test::connect_tcp; the other tests use the default 0
    // and get the limit given by kTcpDefaultFrameLimit.
    void connect(uint32_t frame_max_bytes = 0) {
        ASSERT_TRUE(server.listening());
        const test::ConnectResult result = test::connect_tcp(server, transport, frame_max_bytes);
        ASSERT_TRUE(result.ok) << result.error;
        ASSERT_EQ(transport.state(), TransportState::connected);
    }

    // Polls until `count` frames have arrived in total.
    test::PollResult poll_for(size_t count) {
        // New frames are appended to the fixture's frames, so the count includes frames from
        // earlier polls in the same test.
        return test::poll_until(transport, frames, [&] { return frames.size() >= count; });
    }

    // Polls until `pending` is ready.
    template <typename T>
    test::PollResult poll_for_future(std::future<T>& pending) {
        // The zero-second wait only checks readiness, so the transport keeps being polled while
        // the server-side task runs.
        return test::poll_until(transport, frames,
                                [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }

    TcpTestServer server;
    TcpTransport transport;
    Frames frames;
};

// --- handshake -------------------------------------------------------------------

TEST(TcpTransportHandshake, SendsTheRequestAsIndentedJson) {
    // This test drives the handshake by hand instead of using the fixture, so it can capture the
    // raw request bytes.
    TcpTestServer server;
    ASSERT_TRUE(server.listening());
    TcpTransport transport;
    // The token holds a quote and multi-byte characters, both of which must come through the JSON
    // escaping unchanged.
    auto connecting = test::connect_in_background(transport, server.endpoint("tok\"en-\xC3\xA9"));
    Bytes request;
    ASSERT_TRUE(server.serve_handshake(test::standard_tcp_ack(), &request));
    const test::ConnectResult result = connecting.get();
    ASSERT_TRUE(result.ok) << result.error;

    const std::string json = test::text_of(request);
    EXPECT_NE(json.find('\n'), std::string::npos) << json;
    // A version written as "1.0" would still parse as a number, so the raw text is searched as
    // well.
    EXPECT_EQ(json.find("1.0"), std::string::npos) << "whole numbers print without a fraction: " << json;
    google::protobuf::Struct parsed;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &parsed).ok()) << json;
    const auto& fields = parsed.fields();
    // Exactly four fields: the request must carry nothing beyond type, version, token and
    // supportedEnvelopeVersions.
    EXPECT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields.at("type").string_value(), "reliable_handshake");
    EXPECT_EQ(fields.at("version").number_value(), 1);
    EXPECT_EQ(fields.at("token").string_value(), "tok\"en-\xC3\xA9");
    ASSERT_EQ(fields.at("supportedEnvelopeVersions").list_value().values_size(), 1);
    EXPECT_EQ(fields.at("supportedEnvelopeVersions").list_value().values(0).number_value(), 1);
}

// Each case sends one acknowledgement to a new server and transport. An empty error means the
// connect succeeds, and the remaining fields then give what the transport must report.
TEST(TcpTransportHandshake, ReadsTheAcknowledgement) {
    struct Case {
        const char* what;
        std::string ack;
        std::string error;  // empty: connects
        uint8_t version = 0;
        uint8_t player = 0;
        std::vector<SlotAssignment> roster = {};
    } cases[] = {
        {"standard", test::standard_tcp_ack(), "", 1, 2, {{"host", 1}, {"me", 2}}},
        {"truncated slot, extra members",
         ack_with(R"("playerSlot":3.9,"hostSlot":1,"extra":[1],)"
                  R"("playerSlots":[{"playerId":"h","slot":1,"x":0},{"playerId":"p","slot":3}])"),
         "",
         1,
         3,
         {{"h", 1}, {"p", 3}}},
        {"the host alone",
         ack_with(R"("playerSlot":1,"hostSlot":1,"playerSlots":[{"playerId":"h","slot":1}])"),
         "",
         1,
         1,
         {{"h", 1}}},
        {"no version", R"({"type":"reliable_handshake_ack","playerSlot":2})", ""},
        {"version 2",
         R"({"type":"reliable_handshake_ack","selectedEnvelopeVersion":2,"playerSlot":2,)"
         R"("hostSlot":1,"playerSlots":[{"playerId":"h","slot":1},{"playerId":"p","slot":2}]})",
         ""},
        {"version as text", R"({"type":"reliable_handshake_ack","selectedEnvelopeVersion":"1"})", ""},
        {"not JSON", "reliable_handshake_ack", "TCP transport returned an invalid acknowledgement"},
        {"a JSON array", "[1,2]", "TCP transport returned an invalid acknowledgement"},
        {"cut short", R"({"type":"reliable_handshake_ack")", "TCP transport returned an invalid acknowledgement"},
        {"no type", R"({"selectedEnvelopeVersion":1})", "TCP transport authentication was rejected"},
        {"type as number", R"({"type":7})", "TCP transport authentication was rejected"},
        {"refusal", R"({"type":"reliable_handshake_reject","reason":"bad token"})",
         "TCP transport authentication was rejected"},
        {"no slots", ack_with(R"("note":0)"), "TCP transport acknowledgement is missing slot metadata"},
        {"slot as text", ack_with(R"("playerSlot":"2","hostSlot":1,"playerSlots":[])"),
         "TCP transport acknowledgement is missing slot metadata"},
        {"no host slot", ack_with(R"("playerSlot":2,"playerSlots":[])"),
         "TCP transport acknowledgement is missing slot metadata"},
        {"roster not an array", ack_with(R"("playerSlot":2,"hostSlot":1,"playerSlots":{"a":1})"),
         "TCP transport acknowledgement is missing slot metadata"},
        {"entry slot 0",
         ack_with(R"("playerSlot":1,"hostSlot":1,"playerSlots":[{"playerId":"h","slot":1},{"playerId":"p","slot":0}])"),
         "TCP slot roster entry is invalid"},
        {"entry slot 65", ack_with(R"("playerSlot":1,"hostSlot":1,"playerSlots":[{"playerId":"h","slot":65}])"),
         "TCP slot roster entry is invalid"},
        {"entry slot 64.5", ack_with(R"("playerSlot":1,"hostSlot":1,"playerSlots":[{"playerId":"h","slot":64.5}])"),
         "TCP slot roster entry is invalid"},
        {"entry not an object", ack_with(R"("playerSlot":1,"hostSlot":1,"playerSlots":[1])"),
         "TCP slot roster entry is invalid"},
        {"entry id as number", ack_with(R"("playerSlot":1,"hostSlot":1,"playerSlots":[{"playerId":1,"slot":1}])"),
         "TCP slot roster entry is invalid"},
        {"entry slot as text", ack_with(R"("playerSlot":1,"hostSlot":1,"playerSlots":[{"playerId":"h","slot":"1"}])"),
         "TCP slot roster entry is invalid"},
        {"empty player id",
         ack_with(R"("playerSlot":2,"hostSlot":1,"playerSlots":[{"playerId":"h","slot":1},{"playerId":"","slot":2}])"),
         "TCP slot metadata is invalid"},
        {"empty roster", ack_with(R"("playerSlot":1,"hostSlot":1,"playerSlots":[])"), "TCP slot metadata is invalid"},
        {"host slot 2",
         ack_with(R"("playerSlot":2,"hostSlot":2,"playerSlots":[{"playerId":"h","slot":1},{"playerId":"p","slot":2}])"),
         "TCP slot metadata is invalid"},
        {"no slot 1", ack_with(R"("playerSlot":2,"hostSlot":1,"playerSlots":[{"playerId":"p","slot":2}])"),
         "TCP slot metadata is invalid"},
        {"player not in roster",
         ack_with(R"("playerSlot":3,"hostSlot":1,"playerSlots":[{"playerId":"h","slot":1},{"playerId":"p","slot":2}])"),
         "TCP slot metadata is invalid"},
        {"one slot twice",
         ack_with(
             R"("playerSlot":2,"hostSlot":1,"playerSlots":[{"playerId":"h","slot":1},{"playerId":"p","slot":2},{"playerId":"q","slot":2}])"),
         "TCP slot metadata is invalid"},
        {"one id twice",
         ack_with(R"("playerSlot":2,"hostSlot":1,"playerSlots":[{"playerId":"h","slot":1},{"playerId":"h","slot":2}])"),
         "TCP slot metadata is invalid"},
        {"player slot 257 keeps 8 bits",
         ack_with(R"("playerSlot":257,"hostSlot":1,"playerSlots":[{"playerId":"h","slot":1}])"),
         "",
         1,
         1,
         {{"h", 1}}},
    };
    for (const Case& c : cases) {
        TcpTestServer server;
        ASSERT_TRUE(server.listening());
        TcpTransport transport;
        const test::ConnectResult result = test::connect_tcp(server, transport, 0, c.ack);
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok) << c.what << ": " << result.error;
            EXPECT_EQ(transport.state(), TransportState::connected) << c.what;
            EXPECT_EQ(transport.selected_envelope_version(), c.version) << c.what;
            EXPECT_EQ(transport.player_slot(), c.player) << c.what;
            // Only a version 1 acknowledgement carries slots. The "no version", "version 2" and
            // "version as text" cases connect with version 0, slot 0, host slot 0 and an empty
            // roster, taken from the defaults in Case.
            EXPECT_EQ(transport.host_slot(), c.version == 1 ? 1 : 0) << c.what;
            EXPECT_EQ(transport.player_slots(), c.roster) << c.what;
        } else {
            EXPECT_FALSE(result.ok) << c.what;
            EXPECT_EQ(result.error, c.error) << c.what;
            // A refused acknowledgement leaves the transport failed with no version and no roster,
            // whichever check refused it.
            EXPECT_EQ(transport.state(), TransportState::failed) << c.what;
            EXPECT_EQ(transport.selected_envelope_version(), 0) << c.what;
            EXPECT_TRUE(transport.player_slots().empty()) << c.what;
        }
    }
}

// Slots 1 to 64 plus a 65th entry on slot 64 give 65 entries, one more than the roster allows.
TEST(TcpTransportHandshake, RoomOf65IsRefused) {
    std::string roster;
    for (int i = 1; i <= 65; ++i) {
        roster += (i > 1 ? "," : "") + std::string(R"({"playerId":"p)") + std::to_string(i) + R"(","slot":)" +
                  std::to_string(i > 64 ? 64 : i) + "}";
    }
    TcpTestServer server;
    TcpTransport transport;
    const test::ConnectResult result = test::connect_tcp(
        server, transport, 0, ack_with(R"("playerSlot":2,"hostSlot":1,"playerSlots":[)" + roster + "]"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "TCP slot metadata is invalid");
}

// A length of 101 is one over the limit of 100. Zero is refused like an oversized length, and
// 0xFFFFFFFF checks the largest value the prefix can hold.
TEST(TcpTransportHandshake, RefusesAnOversizedAcknowledgementBeforeReadingIt) {
    // Only the header is sent: waiting for the body would end in the 5 s
    // receive time-out with another text.
    for (const uint32_t length : {uint32_t{101}, uint32_t{0}, uint32_t{0xFFFFFFFF}}) {
        TcpTestServer server;
        ASSERT_TRUE(server.listening());
        TcpTransport transport;
        TransportEndpoint endpoint = server.endpoint();
        endpoint.frame_max_bytes = 100;
        auto connecting = test::connect_in_background(transport, endpoint);
        Bytes request;
        ASSERT_TRUE(server.accept());
        ASSERT_TRUE(server.read_frame(request));
        // The handshake request is over 100 bytes and still goes out: only inbound frames are held
        // to frame_max_bytes.
        EXPECT_GT(request.size(), 100u) << "the request itself is not held to the limit";
        ASSERT_TRUE(server.send(ByteWriter().u32(length)));
        const test::ConnectResult result = connecting.get();
        EXPECT_FALSE(result.ok) << length;
        EXPECT_EQ(result.error, "TCP transport frame exceeds the negotiated limit") << length;
        EXPECT_EQ(transport.state(), TransportState::failed);
    }
}

// One transport is reused through all four blocks, so each block begins in the state the previous
// one left.
TEST(TcpTransportHandshake, ServerThatHangsUpOrIsMissing) {
    TcpTestServer server;
    ASSERT_TRUE(server.listening());
    TcpTransport transport;
    {
        // Hangs up in the middle of the acknowledgement.
        auto connecting = test::connect_in_background(transport, server.endpoint());
        Bytes request;
        ASSERT_TRUE(server.accept());
        ASSERT_TRUE(server.read_frame(request));
        // The header announces 50 bytes, but only 8 follow before the close, so the wait for the
        // body ends on end of stream.
        ASSERT_TRUE(server.send(ByteWriter().u32(50).text("{\"type\":")));
        server.close_client();
        const test::ConnectResult result = connecting.get();
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "Transport closed while receiving data");
        EXPECT_EQ(transport.state(), TransportState::failed);
    }
    {
        TransportEndpoint endpoint = server.endpoint();
        // An unused port makes the connect fail at the socket level and leaves the transport
        // failed.
        endpoint.port = test::unused_loopback_port();
        std::string error;
        EXPECT_FALSE(transport.connect(endpoint, nullptr, error));
        EXPECT_EQ(error, "Transport connection failed");
        EXPECT_EQ(transport.state(), TransportState::failed);
    }
    {
        // A token that is not UTF-8 cannot be written as JSON.
        std::string error;
        EXPECT_FALSE(transport.connect(server.endpoint("bad\xFFtoken"), nullptr, error));
        EXPECT_EQ(error, "TCP transport handshake could not be encoded");
        EXPECT_EQ(transport.state(), TransportState::failed);
        // It had connected before it found the token unusable, and hung up.
        Bytes nothing;
        ASSERT_TRUE(server.accept());
        // The client closed without writing anything, so the one-byte read fails.
        EXPECT_FALSE(server.read_exact(nothing, 1));
        server.close_client();
    }
    {
        // Failed is left only by connecting again.
        const test::ConnectResult result = test::connect_tcp(server, transport);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(transport.state(), TransportState::connected);
    }
}

// --- frames ------------------------------------------------------------------------

TEST_F(TcpSession, FramesUpToTheLimitTravelBothWays) {
    // With a limit of 1000 bytes, 1000 is the largest payload and 1001 the smallest refused one.
    connect(1000);
    const Bytes small = {0x01};
    const Bytes largest(1000, 0x7E);
    std::string error;
    ASSERT_EQ(transport.send(small, error), SendStatus::ok) << error;
    ASSERT_EQ(transport.send(largest, error), SendStatus::ok) << error;
    EXPECT_EQ(transport.send(Bytes(1001, 0x7E), error), SendStatus::too_large);
    EXPECT_EQ(error, "TCP transport frame exceeds the negotiated limit");
    // An empty payload is refused with the same status and text as an oversized one.
    EXPECT_EQ(transport.send(Bytes(), error), SendStatus::too_large);
    EXPECT_EQ(error, "TCP transport frame exceeds the negotiated limit");

    ASSERT_TRUE(transport.poll(frames, error)) << error;  // writes the queue
    Bytes raw;
    // 4 + 1 + 4 + 1000 = 1009: each frame is a 4-byte length followed by its payload, and the two
    // frames are back to back in the order sent.
    ASSERT_TRUE(server.read_exact(raw, 4 + 1 + 4 + 1000));
    EXPECT_EQ(raw, ByteWriter().u32(1).raw(small).u32(1000).raw(largest).bytes());

    ASSERT_TRUE(server.send_frame(largest));
    ASSERT_TRUE(server.send_frame(small));
    const test::PollResult polled = poll_for(2);
    ASSERT_TRUE(polled.ok) << polled.error;
    ASSERT_TRUE(polled.done);
    // Frames arrive in the order the server sent them, with the 1000-byte one first.
    EXPECT_EQ(frames, (Frames{largest, small}));
    EXPECT_EQ(transport.state(), TransportState::connected);
}

TEST_F(TcpSession, TwoFramesInOneReadComeOutOfOnePoll) {
    connect();
    ASSERT_TRUE(server.send(ByteWriter().raw(test::tcp_frame({'a'})).raw(test::tcp_frame({'b', 'c'}))));
    Frames seen;
    // The predicate stops at the first poll that yields anything, and that single poll must
    // already return both frames.
    const test::PollResult polled = test::poll_until(transport, seen, [&] { return !seen.empty(); });
    ASSERT_TRUE(polled.done) << polled.error;
    EXPECT_EQ(seen, (Frames{{'a'}, {'b', 'c'}}));
}

TEST_F(TcpSession, APollThatTookEverythingSaysSoAndDataBeforeACloseIsDelivered) {
    connect();
    ASSERT_TRUE(server.send(ByteWriter().raw(test::tcp_frame({'a'})).raw(test::tcp_frame({'b', 'c'}))));
    test::PollResult polled = poll_for(2);
    ASSERT_TRUE(polled.done) << polled.error;
    // The read that found the last bytes found the socket empty too: the
    // session need not ask again within the same poll.
    EXPECT_TRUE(transport.read_all_waiting());

    // A read that ends short of its room stops there; the server's close
    // behind the data is seen by a later poll, after the data.
    ASSERT_TRUE(server.send(test::tcp_frame({'d'})));
    server.close_client();
    // The predicate never holds, so polling goes on until the transport fails or the wait ends.
    polled = test::poll_until(transport, frames, [] { return false; });
    EXPECT_FALSE(polled.ok);
    EXPECT_EQ(polled.error, "TCP transport closed");
    // The 'd' frame sent before the close is delivered before the close is reported.
    EXPECT_EQ(frames, (Frames{{'a'}, {'b', 'c'}, {'d'}}));
}

TEST_F(TcpSession, HalfAFrameWaitsForTheRest) {
    connect();
    const Bytes whole = test::tcp_frame(test::bytes_of("0123456789"));
    // Cut inside the length prefix and inside the payload. Each time a whole
    // frame travels with the first piece, so the poll that returns it has
    // certainly read the half frame behind it too.
    for (const size_t cut : {size_t{2}, size_t{7}}) {
        frames.clear();
        ASSERT_TRUE(server.send(ByteWriter()
                                    .raw(test::tcp_frame({'x'}))
                                    .raw(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)))));
        test::PollResult polled = poll_for(1);
        ASSERT_TRUE(polled.done) << polled.error;
        EXPECT_EQ(frames, (Frames{{'x'}})) << cut;

        // The rest of the frame completes the held piece, and the finished frame is appended after
        // 'x'.
        ASSERT_TRUE(server.send(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(cut), whole.end())));
        polled = poll_for(2);
        ASSERT_TRUE(polled.done) << polled.error;
        EXPECT_EQ(frames, (Frames{{'x'}, test::bytes_of("0123456789")})) << cut;
    }
}

TEST_F(TcpSession, ABacklogLargerThanTheSocketTakesIsWrittenInOrder) {
    // Frames of 1 MiB, 24 MiB in all: a write regularly ends inside a frame,
    // and the next one must go on from exactly there.
    constexpr uint32_t kFrameBytes = 1 << 20;
    // 24 frames of 1 MiB fit both the frame limit passed to connect and the queue's byte budget
    // that QueuedBytesAreBoundedAt32MiB shows.
    constexpr size_t kFrames = 24;
    connect(kFrameBytes);
    auto frame = [](size_t i) {
        Bytes bytes(kFrameBytes);
        for (size_t k = 0; k < bytes.size(); ++k) {
            // The pattern changes with the offset and with the frame index, so bytes that are
            // shifted, repeated or taken from another frame fail the comparison.
            bytes[k] = static_cast<uint8_t>(k * 7 + k / 251 + i);
        }
        return bytes;
    };
    std::string error;
    for (size_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(transport.send(frame(i), error), SendStatus::ok) << i << ": " << error;
    }
    // The server reads on its own thread while this thread polls; otherwise neither side's buffers
    // would drain. The task returns the index of the first bad frame, or kFrames if all arrive
    // intact.
    auto reading = std::async(std::launch::async, [&] {
        for (size_t i = 0; i < kFrames; ++i) {
            Bytes got;
            if (!server.read_frame(got) || got != frame(i)) {
                return i;
            }
        }
        return kFrames;
    });
    const test::PollResult polled = poll_for_future(reading);
    EXPECT_TRUE(polled.ok) << polled.error;
    EXPECT_EQ(reading.get(), kFrames) << "the first frame that did not arrive intact";
}

// Bytes the allocator has handed out and not had back, where this platform
// tells (glibc, or the address sanitizer's own allocator); -1 elsewhere.
long long heap_in_use_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    // With the address sanitizer on, its own count is used, because it replaces the allocator that
    // glibc would report on.
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    // uordblks counts bytes in use from the main heap and hblkhd counts bytes in mmapped blocks,
    // so large buffers are included.
    return static_cast<long long>(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

// A burst (held packets released together, a large packet's fragments)
// queues megabytes at once. Once it has gone out and nothing follows, the
// connection does not keep the buffer it needed: eight players that each
// once sent a burst held tens of MiB between them for as long as they
// stayed connected.
TEST_F(TcpSession, ABurstLeavesNoBufferBehindOnceItHasGone) {
    constexpr uint32_t kFrameBytes = 1 << 20;
    constexpr size_t kFrames = 8;
    connect(kFrameBytes);
    const Bytes frame(kFrameBytes, 0x5A);
    const long long before = heap_in_use_bytes();
    // With no heap figure the test skips instead of passing on meaningless numbers.
    if (before < 0) {
        GTEST_SKIP() << "this platform does not tell the heap in use";
    }
    std::string error;
    for (size_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(transport.send(frame, error), SendStatus::ok) << i << ": " << error;
    }
    // The 8 MiB just queued must show up in the heap, or the release below would prove nothing.
    EXPECT_GE(heap_in_use_bytes(), before + static_cast<long long>(kFrames * kFrameBytes));
    auto reading = std::async(std::launch::async, [&] {
        Bytes got;
        for (size_t i = 0; i < kFrames; ++i) {
            if (!server.read_frame(got) || got != frame) {
                return i;
            }
        }
        return kFrames;
    });
    const test::PollResult polled = poll_for_future(reading);
    ASSERT_TRUE(polled.ok) << polled.error;
    ASSERT_EQ(reading.get(), kFrames) << "the first frame that did not arrive intact";
    // Every frame has been written, yet the buffer that held them can still be allocated.
    EXPECT_EQ(transport.stats().send_queue_depth, 0u);
    // A game polls on; the buffer goes once it has stayed empty a while
    // (a second), not at once: another burst may follow right away.
    const long long limit = before + (2 << 20);
    const test::PollResult released = test::poll_until(transport, frames, [&] { return heap_in_use_bytes() < limit; });
    ASSERT_TRUE(released.ok) << released.error;
    EXPECT_TRUE(released.done) << "the drained send buffer still holds the burst: " << heap_in_use_bytes() - before
                               << " bytes more than before it";
    // And the connection still sends.
    ASSERT_EQ(transport.send({7}, error), SendStatus::ok) << error;
    // The poll writes the one-byte frame out of the queue that was just released.
    ASSERT_TRUE(transport.poll(frames, error)) << error;
    Bytes got;
    ASSERT_TRUE(server.read_frame(got));
    EXPECT_EQ(got, Bytes{7});
}

TEST_F(TcpSession, FullQueueRefusesWithoutDisconnecting) {
    connect();
    std::string error;
    // The queue takes exactly kTcpMaxQueuedFrames one-byte frames, and the next one is refused.
    for (size_t i = 0; i < kTcpMaxQueuedFrames; ++i) {
        ASSERT_EQ(transport.send({static_cast<uint8_t>(i)}, error), SendStatus::ok) << i << ": " << error;
    }
    EXPECT_EQ(transport.send({0xFF}, error), SendStatus::queue_full);
    EXPECT_EQ(error, "TCP transport send queue is full");
    EXPECT_EQ(transport.state(), TransportState::connected);

    // Everything queued still goes out.
    ASSERT_TRUE(transport.poll(frames, error)) << error;
    Bytes raw;
    // Each frame is 4 length bytes plus 1 payload byte, so the whole queue comes to 5 bytes per
    // frame.
    ASSERT_TRUE(server.read_exact(raw, kTcpMaxQueuedFrames * 5));
    // The last frame's payload is its index truncated to 8 bits, as in the send loop.
    EXPECT_EQ(Bytes(raw.end() - 5, raw.end()), ByteWriter().u32(1).u8(static_cast<uint8_t>(2047)).bytes());
}

// Whether a group of frames fits together: now, once the queue drains, or never.
TEST_F(TcpSession, QueueRoomTellsWhetherAGroupOfFramesFits) {
    connect();
    // The arguments are a frame count and a payload byte total; the 4-byte prefix of each frame is
    // counted against the byte budget as well.
    EXPECT_EQ(transport.queue_room(kTcpMaxQueuedFrames, 0), QueueRoom::now);
    EXPECT_EQ(transport.queue_room(kTcpMaxQueuedFrames + 1, 0), QueueRoom::never);
    // One frame of kTcpMaxQueuedBytes - 4 payload bytes plus its 4-byte prefix fills the budget
    // exactly, and one byte more can never fit.
    EXPECT_EQ(transport.queue_room(1, kTcpMaxQueuedBytes - 4), QueueRoom::now);
    EXPECT_EQ(transport.queue_room(1, kTcpMaxQueuedBytes - 3), QueueRoom::never);
    std::string error;
    ASSERT_EQ(transport.send({1, 2, 3}, error), SendStatus::ok) << error;
    // After a 3-byte frame is queued (7 bytes with its prefix), a group that still fits goes in
    // now, and one that fits only an empty queue must wait for a drain.
    EXPECT_EQ(transport.queue_room(kTcpMaxQueuedFrames - 1, 0), QueueRoom::now);
    EXPECT_EQ(transport.queue_room(kTcpMaxQueuedFrames, 0), QueueRoom::later);
    // (kTcpMaxQueuedBytes - 11) + 4 + 7 equals the budget exactly, so the group fits now; one byte
    // more must wait.
    EXPECT_EQ(transport.queue_room(1, kTcpMaxQueuedBytes - 4 - 7), QueueRoom::now);
    EXPECT_EQ(transport.queue_room(1, kTcpMaxQueuedBytes - 4 - 6), QueueRoom::later);
}

TEST_F(TcpSession, QueuedBytesAreBoundedAt32MiB) {
    // The frame limit is raised to 16 MiB so that the two large payloads are not refused as too
    // large first.
    connect(16 * 1024 * 1024);
    // Two items of exactly 16 MiB with their prefixes fill the budget to the byte.
    const Bytes big(16 * 1024 * 1024 - 4, 0x33);
    std::string error;
    ASSERT_EQ(transport.send(big, error), SendStatus::ok) << error;
    ASSERT_EQ(transport.send(big, error), SendStatus::ok) << error;
    // The one-byte frame would take 5 more bytes over a full budget, so it is refused with
    // queue_full and the connection stays up.
    EXPECT_EQ(transport.send({0x01}, error), SendStatus::queue_full);
    EXPECT_EQ(error, "TCP transport send queue is full");
    EXPECT_EQ(transport.state(), TransportState::connected);
}

TEST_F(TcpSession, OversizedOrEmptyInboundFrameFailsTheTransport) {
    // Both a length one over the default limit and a zero length fail the whole connection, not
    // just the frame; each loop reconnects.
    for (const uint32_t length : {uint32_t{kTcpDefaultFrameLimit + 1}, uint32_t{0}}) {
        connect();
        ASSERT_TRUE(server.send(ByteWriter().raw(test::tcp_frame({'k'})).u32(length)));
        const test::PollResult polled = test::poll_until(transport, frames, [] { return false; });
        EXPECT_FALSE(polled.ok) << length;
        EXPECT_EQ(polled.error, "TCP transport frame exceeds the negotiated limit") << length;
        EXPECT_EQ(transport.state(), TransportState::failed);
        // The 'k' frame came before the bad header in the same write and is still delivered.
        EXPECT_EQ(frames.back(), Bytes{'k'}) << "frames cut before the bad one are kept";
        frames.clear();
    }
}

// poll_views until `count` views have come in all, the transport fails or
// the deadline passes; what each view held when it came.
std::vector<FrameView> poll_views_for(TcpTransport& transport, size_t count, bool& alive, std::string& error) {
    // Every call replaces the vector, so the result holds only the views from the last poll_views,
    // which stay valid until the transport's next call.
    std::vector<FrameView> views;
    alive = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kTestWaitMs);
    while (alive && views.size() < count && std::chrono::steady_clock::now() < deadline) {
        views.clear();
        // error is only looked at by the caller when alive comes back false.
        alive = transport.poll_views(views, error);
        std::this_thread::yield();
    }
    return views;
}

// Copies the viewed bytes so they can be compared.
Bytes bytes_of_view(const FrameView& view) { return Bytes(view.data, view.data + view.size); }

// The reliable drain reads frames where they arrived: each view stays
// readable until the next call on the transport, even when the transport
// closes or fails in between, and a frame still arriving is kept for later.
TEST_F(TcpSession, FrameViewsStayReadableUntilTheNextCall) {
    struct Case {
        const char* name;
        bool bad_frame_follows;  // the transport fails on the poll that cuts the views
        bool closed_after;       // the owner closes it while holding the views
    };
    const Case cases[] = {
        {"then a partial frame", false, false},
        {"then closed by the owner", false, true},
        {"then a frame above the limit", true, false},
    };
    // The first 6 bytes of this frame are its 4-byte length and 2 payload bytes, which is the
    // partial frame left behind in the first case.
    const Bytes rest = test::tcp_frame(test::bytes_of("the rest"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        ByteWriter stream;
        stream.raw(test::tcp_frame({'a'})).raw(test::tcp_frame({'b', 'c'}));
        if (c.bad_frame_follows) {
            stream.u32(kTcpDefaultFrameLimit + 1);
        } else {
            stream.raw(Bytes(rest.begin(), rest.begin() + 6));
        }
        ASSERT_TRUE(server.send(stream));
        bool alive = true;
        std::string error;
        // The bad header comes in the same write as the two frames, so the poll that returns them
        // also fails.
        const std::vector<FrameView> views = poll_views_for(transport, 2, alive, error);
        ASSERT_EQ(views.size(), 2u) << error;
        EXPECT_EQ(alive, !c.bad_frame_follows);
        if (c.closed_after) {
            transport.close();
        }
        // The views are read only after the failure or the close, to show that neither released
        // their bytes.
        EXPECT_EQ(bytes_of_view(views[0]), Bytes{'a'});
        EXPECT_EQ(bytes_of_view(views[1]), (Bytes{'b', 'c'}));
        // After a failure or a close, no later data can arrive, so the case ends here.
        if (c.bad_frame_follows || c.closed_after) {
            EXPECT_NE(transport.state(), TransportState::connected);
            server.close_client();
            continue;
        }
        ASSERT_TRUE(server.send(Bytes(rest.begin() + 6, rest.end())));
        const std::vector<FrameView> later = poll_views_for(transport, 1, alive, error);
        ASSERT_EQ(later.size(), 1u) << error;
        EXPECT_EQ(bytes_of_view(later[0]), test::bytes_of("the rest"));
        transport.close();
        server.close_client();
    }
}

// The process's virtual size in KiB where the system shows it (Linux), else 0.
uint64_t virtual_size_kib() {
    // Returns 0 when the file is missing or has no VmSize line, which the test takes to mean the
    // figure is unknown.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            // Skips the 7 characters of "VmSize:"; strtoull passes over the spaces that follow and
            // stops at the unit.
            return std::strtoull(line.c_str() + 7, nullptr, 10);
        }
    }
    return 0;
}

// A frame limit from the descriptor may be up to 4 GiB. A header that
// announces such a frame must not make the transport reserve it: memory
// follows the bytes that arrive.
TEST_F(TcpSession, AnnouncedHugeFrameReservesNothingUntilItsBytesArrive) {
    connect(0xFFFFFFFFu);
    const uint64_t before = virtual_size_kib();
    // The header announces 0xFFFFFFF0 bytes, which is under the limit, but only 3 of them follow.
    ASSERT_TRUE(server.send(ByteWriter().raw(test::tcp_frame({'k'})).u32(0xFFFFFFF0u).raw({1, 2, 3})));
    bool got_first = false;
    const test::PollResult waiting = test::poll_until(transport, frames, [&] { return got_first = !frames.empty(); });
    ASSERT_TRUE(waiting.ok) << waiting.error;
    ASSERT_TRUE(got_first);
    EXPECT_EQ(frames.front(), Bytes{'k'});
    // Later polls find the announced frame at the front of the buffer.
    for (int i = 0; i < 3; ++i) {
        std::string error;
        ASSERT_TRUE(transport.poll(frames, error)) << error;
    }
    EXPECT_EQ(transport.state(), TransportState::connected);
    if (before != 0) {
        // 1024 * 1024 KiB is 1 GiB: reserving the announced frame would add about 4 GiB.
        EXPECT_LT(virtual_size_kib(), before + 1024 * 1024) << "a GiB or more was reserved";
    }

    server.close_client();
    // Closing with the frame still incomplete is reported as a plain close.
    const test::PollResult polled = test::poll_until(transport, frames, [] { return false; });
    EXPECT_FALSE(polled.ok);
    EXPECT_EQ(polled.error, "TCP transport closed");
}

TEST_F(TcpSession, ServerCloseFailsTheNextPollAndStaysFailed) {
    connect();
    server.close_client();
    const test::PollResult polled = test::poll_until(transport, frames, [] { return false; });
    EXPECT_FALSE(polled.ok);
    EXPECT_EQ(polled.error, "TCP transport closed");
    EXPECT_EQ(transport.state(), TransportState::failed);
    // A failure clears the slot that the handshake set.
    EXPECT_EQ(transport.player_slot(), 0);

    std::string error = "untouched";
    EXPECT_FALSE(transport.poll(frames, error));
    // Once failed, poll returns false without writing a new error.
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(transport.send({1}, error), SendStatus::not_connected);
    EXPECT_EQ(error, "TCP transport is not connected");
}

TEST_F(TcpSession, CloseForgetsTheSession) {
    std::string error;
    EXPECT_EQ(transport.send({1}, error), SendStatus::not_connected);
    EXPECT_EQ(error, "TCP transport is not connected");
    // Before any connect, poll succeeds and sends nothing, and send reports not_connected.
    EXPECT_TRUE(transport.poll(frames, error)) << "an idle transport has nothing to report";

    connect();
    ASSERT_EQ(transport.send({1, 2, 3}, error), SendStatus::ok);
    // Close returns the transport to idle and clears every value the handshake set, unlike a
    // failure, which leaves it failed.
    transport.close();
    EXPECT_EQ(transport.state(), TransportState::idle);
    EXPECT_EQ(transport.selected_envelope_version(), 0);
    EXPECT_EQ(transport.player_slot(), 0);
    EXPECT_EQ(transport.host_slot(), 0);
    EXPECT_TRUE(transport.player_slots().empty());
    EXPECT_TRUE(transport.poll(frames, error));
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(transport.send({1}, error), SendStatus::not_connected);
    EXPECT_EQ(error, "TCP transport is not connected");

    // The frame queued before the close still went out; then the server sees
    // the connection end.
    Bytes raw;
    // The frame sent before the close comes first; the failed one-byte read after it is the end of
    // the connection.
    ASSERT_TRUE(server.read_exact(raw, 4 + 3));
    EXPECT_EQ(raw, test::tcp_frame({1, 2, 3}));
    EXPECT_FALSE(server.read_exact(raw, 1));
}

}  // namespace
}  // namespace zeq::network
