/*
 * Exercises WindowsNamedPipeTransport against a TestPipeServer on a real named pipe. The tests
 * cover connecting, with endpoint prefixing, timeouts and cancellation, and framed reads and
 * writes. Each frame is a four-byte little-endian length followed by up to 16 MiB of payload. They
 * also cover how idle reads end: by timeout, wake, cancel or the peer closing. Most tests use the
 * ConnectedPipe fixture, which supplies a connected transport and an accepted server, and run the
 * blocking call on std::async so the other end can act meanwhile. A sentinel SdkError handed to
 * calls shows which outcomes leave the caller's error untouched.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/windows_named_pipe_transport.h"
#include "windows_test_pipe_server.h"
#include "windows_test_support.h"

namespace zeq::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::TestPipeServer;

// Connect limit in milliseconds, also reused as the generous wait for async results to become
// ready.
constexpr int64_t kConnectMs = 10000;

// Deterministic bytes that differ by position, so a misplaced or dropped block shows up. Because
// 512 * 7 is a multiple of 256, the i >> 9 term is what tells blocks apart: with seed 3, byte 0 is
// 3 but byte 512 is 4.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    }
    return bytes;
}

// Encodes a frame length little-endian; for example, 300 (0x12C) gives {0x2C, 0x01, 0x00, 0x00}.
std::vector<uint8_t> header_for(uint32_t length) {
    return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 24)};
}

// Every field holds a non-default value, so a test comparing against it afterwards proves a call
// wrote nothing to the error.
SdkError sentinel_error() {
    SdkError error;
    error.code = "EARLIER_ERROR";
    error.message = "left by an earlier step";
    error.category = "runtime";
    error.retryable = false;
    error.channel_state = "attached";
    error.attach_state = "ready";
    return error;
}

void expect_same_error(const SdkError& actual, const SdkError& expected) {
    EXPECT_EQ(actual.code, expected.code);
    EXPECT_EQ(actual.message, expected.message);
    EXPECT_EQ(actual.category, expected.category);
    EXPECT_EQ(actual.retryable, expected.retryable);
    EXPECT_EQ(actual.channel_state, expected.channel_state);
    EXPECT_EQ(actual.attach_state, expected.attach_state);
}

// A bridge error: channel, retryable, no states, "<context>: <system text>".
void expect_bridge_error(const SdkError& error, const std::string& context, DWORD code) {
    EXPECT_EQ(error.code, "DESKTOP_SESSION_BRIDGE_ERROR");
    EXPECT_EQ(error.message, context + ": " + test::system_text(code));
    EXPECT_EQ(error.category, "channel");
    EXPECT_TRUE(error.retryable);
    EXPECT_EQ(error.channel_state, "");
    EXPECT_EQ(error.attach_state, "");
}

// A transport connected to a fresh server, both ends ready.
class ConnectedPipe : public testing::Test {
protected:
    // Default buffer of 64 KiB; StalledReader reopens with a smaller one.
    void SetUp() override { open(64 * 1024); }

    void open(DWORD buffer_bytes) {
        // A fresh unique name on every open, so a reconnect in the same test never meets the
        // previous pipe.
        name_ = test::unique_name(L"pipe");
        server_ = std::make_unique<TestPipeServer>(test::full_pipe_path(name_), buffer_bytes);
        ASSERT_TRUE(server_->listening());
        SdkError error;
        ASSERT_TRUE(transport_.connect(test::narrow(name_), kConnectMs, error)) << error.message;
        ASSERT_TRUE(server_->accept());
    }

    std::wstring name_;
    std::unique_ptr<TestPipeServer> server_;
    // Kept as a member, not recreated by open, so a test can close and reconnect the same
    // transport object.
    WindowsNamedPipeTransport transport_;
};

// --- connect ------------------------------------------------------------

TEST(WindowsPipeConnect, EndpointPrefixRules) {
    const std::wstring name = test::unique_name(L"prefix");
    struct Case {
        std::string endpoint;
        std::wstring server_path;
    };
    const Case cases[] = {
        {test::narrow(name), L"\\\\.\\pipe\\" + name},                                  // bare name: prefix added
        {test::narrow(L"\\\\.\\pipe\\" + name), L"\\\\.\\pipe\\" + name},               // already prefixed
        {test::narrow(L"\\\\.\\PIPE\\" + name), L"\\\\.\\pipe\\\\\\.\\PIPE\\" + name},  // not the prefix
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // Each case gets its own server on the path it expects; had the transport opened any other
        // path, connect would have timed out.
        TestPipeServer server(c.server_path);
        ASSERT_TRUE(server.listening());
        WindowsNamedPipeTransport transport;
        SdkError error;
        ASSERT_TRUE(transport.connect(c.endpoint, kConnectMs, error)) << error.message;
        ASSERT_TRUE(server.accept());
        // Prove it is this server's pipe: a frame goes through.
        const std::vector<uint8_t> frame = {4, 0, 0, 0, 'p', 'i', 'n', 'g'};
        ASSERT_TRUE(server.write(frame.data(), frame.size()));
        std::vector<uint8_t> payload;
        ASSERT_EQ(transport.read_frame(payload, 1000, error), DesktopReadResult::frame);
        EXPECT_EQ(payload, (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
    }
}

TEST(WindowsPipeConnect, UpperCasePrefixDoesNotReachThePlainPipe) {
    // Pipe names themselves ignore case, so a prefix that was not doubled
    // would open this server.
    const std::wstring name = test::unique_name(L"upper");
    TestPipeServer server(test::full_pipe_path(name));
    ASSERT_TRUE(server.listening());
    WindowsNamedPipeTransport transport;
    SdkError error;
    // A short 300 ms limit keeps the expected failure quick; the doubled-prefix path has no
    // server, so the attempt times out.
    EXPECT_FALSE(transport.connect(test::narrow(L"\\\\.\\PIPE\\" + name), 300, error));
    EXPECT_EQ(error.code, "DESKTOP_SESSION_REQUIRED");
}

TEST(WindowsPipeConnect, TimesOutWhenNoPipeCanBeOpened) {
    const std::wstring busy_name = test::unique_name(L"busy");
    TestPipeServer busy_server(test::full_pipe_path(busy_name));
    ASSERT_TRUE(busy_server.listening());
    // The only instance is taken by another client, so every open is "busy".
    const HANDLE other_client = CreateFileW(test::full_pipe_path(busy_name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other_client, INVALID_HANDLE_VALUE);

    // A name nobody serves and a pipe whose only instance is taken must fail the same way, after
    // the full limit.
    const std::string endpoints[] = {test::narrow(test::unique_name(L"missing")), test::narrow(busy_name)};
    for (const std::string& endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        WindowsNamedPipeTransport transport;
        // The sentinel shows that a timed-out connect overwrites every field, clearing both states
        // to "".
        SdkError error = sentinel_error();
        const auto started = steady_clock::now();
        EXPECT_FALSE(transport.connect(endpoint, 300, error));
        // It keeps trying for the whole limit.
        EXPECT_GE(steady_clock::now() - started, milliseconds(300));
        EXPECT_EQ(error.code, "DESKTOP_SESSION_REQUIRED");
        EXPECT_EQ(error.message, "Timed out connecting to the desktop session pipe");
        EXPECT_EQ(error.category, "channel");
        EXPECT_TRUE(error.retryable);
        EXPECT_EQ(error.channel_state, "");
        EXPECT_EQ(error.attach_state, "");
    }
    CloseHandle(other_client);
}

TEST(WindowsPipeConnect, CancelEndsTheAttemptAndLeavesTheErrorAlone) {
    WindowsNamedPipeTransport transport;
    SdkError error = sentinel_error();
    auto attempt = std::async(std::launch::async, [&] {
        // No server ever listens on this name, so only cancel can end the attempt before the 10000
        // ms limit.
        return transport.connect(test::narrow(test::unique_name(L"never")), kConnectMs, error);
    });
    // `connect` forgets cancellations from before it began, so keep
    // cancelling until it gives up.
    const auto deadline = steady_clock::now() + milliseconds(kConnectMs);
    // Polls every 5 ms and cancels again each time, bounded by its own deadline in case connect
    // never returns.
    while (attempt.wait_for(milliseconds(5)) != std::future_status::ready && steady_clock::now() < deadline) {
        transport.cancel();
    }
    ASSERT_EQ(attempt.wait_for(milliseconds(kConnectMs)), std::future_status::ready);
    EXPECT_FALSE(attempt.get());
    // A cancelled connect returns false without writing to the error.
    expect_same_error(error, sentinel_error());
}

TEST_F(ConnectedPipe, DesktopMayIdentifyButNotImpersonateTheGame) {
    if (test::running_under_wine()) {
        // wine 8 hands every pipe server a full impersonation token, whatever
        // the client asked for, so there is nothing to observe there.
        GTEST_SKIP() << "wine ignores the client's impersonation level on pipes";
    }
    SdkError error;
    // A one-byte frame goes out and the server reads all five bytes (header plus payload) before
    // asking for the client's level, so it has data from the client first.
    ASSERT_TRUE(transport_.write_frame({1}, error)) << error.message;
    uint8_t frame[5] = {};
    ASSERT_TRUE(server_->read(frame, sizeof frame));
    // Starts from SecurityDelegation so a passing check proves the call actually wrote the level.
    SECURITY_IMPERSONATION_LEVEL level = SecurityDelegation;
    ASSERT_TRUE(server_->client_impersonation_level(level));
    // Identification lets the server learn who the client is but not act as it.
    EXPECT_EQ(level, SecurityIdentification);
}

// --- idle reads and cancellation ---------------------------------------

TEST_F(ConnectedPipe, IdleReadsUntilCancelledThenClosedUntilTheNextConnect) {
    std::vector<uint8_t> payload;
    SdkError error = sentinel_error();
    const auto started = steady_clock::now();
    // With nothing sent, the 25 ms idle wait ends in no_data and writes nothing to the error.
    EXPECT_EQ(transport_.read_frame(payload, 25, error), DesktopReadResult::no_data);
    EXPECT_GE(steady_clock::now() - started, milliseconds(20));
    expect_same_error(error, sentinel_error());

    transport_.cancel();
    // Two reads in a row show the cancellation is not used up by the first: every read returns
    // closed at once until the next connect.
    for (int i = 0; i < 2; ++i) {
        const auto cancelled_at = steady_clock::now();
        EXPECT_EQ(transport_.read_frame(payload, 8000, error), DesktopReadResult::closed);
        EXPECT_LT(steady_clock::now() - cancelled_at, milliseconds(4000));  // not the idle wait
    }
    expect_same_error(error, sentinel_error());

    // A new connection forgets the cancellation.
    transport_.close();
    // Dropping the server removes the old pipe before open makes a new one for the same transport.
    server_.reset();
    open(64 * 1024);
    EXPECT_EQ(transport_.read_frame(payload, 25, error), DesktopReadResult::no_data);
}

TEST_F(ConnectedPipe, WakeEndsOneIdleWaitWhetherItComesBeforeOrDuring) {
    std::vector<uint8_t> payload;
    SdkError error = sentinel_error();
    // A 60 s limit means only a wake, not the timeout, can end these reads within kConnectMs.
    const auto read_async = [&] {
        return std::async(std::launch::async, [&] { return transport_.read_frame(payload, 60000, error); });
    };
    transport_.wake();  // before the wait: kept for it; two count as one
    transport_.wake();
    auto early = read_async();
    ASSERT_EQ(early.wait_for(milliseconds(kConnectMs)), std::future_status::ready);
    EXPECT_EQ(early.get(), DesktopReadResult::no_data);

    const auto started = steady_clock::now();
    // This read ran its full 40 ms, so the two earlier wakes were held as a single pending wake.
    EXPECT_EQ(transport_.read_frame(payload, 40, error), DesktopReadResult::no_data);
    EXPECT_GE(steady_clock::now() - started, milliseconds(35));  // used up: this one ran its course

    auto during = read_async();
    // The wake may land before the read begins waiting or during the wait; either way it ends
    // exactly one idle wait.
    transport_.wake();
    ASSERT_EQ(during.wait_for(milliseconds(kConnectMs)), std::future_status::ready);
    EXPECT_EQ(during.get(), DesktopReadResult::no_data);

    // Unlike `cancel`, the connection goes on, and the aborted one-byte
    // reads took nothing from the stream.
    std::vector<uint8_t> frame = header_for(2);
    frame.insert(frame.end(), {'o', 'k'});
    ASSERT_TRUE(server_->write(frame.data(), frame.size()));
    EXPECT_EQ(transport_.read_frame(payload, 60000, error), DesktopReadResult::frame);
    EXPECT_EQ(payload, (std::vector<uint8_t>{'o', 'k'}));
    expect_same_error(error, sentinel_error());
}

TEST_F(ConnectedPipe, ArrivingFrameEndsTheIdleWaitAndAWakeStaysForTheNext) {
    // A 300-byte body, so its header is {0x2C, 0x01, 0x00, 0x00}.
    const std::vector<uint8_t> body = pattern(300, 9);
    std::vector<uint8_t> frame = header_for(static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    SdkError error = sentinel_error();
    std::vector<uint8_t> payload;
    // The read is already idle when the first byte arrives.
    auto reading = std::async(std::launch::async, [&] { return transport_.read_frame(payload, 60000, error); });
    // The first byte alone, then the rest: the byte that ends the wait must
    // become the first byte of the frame.
    ASSERT_TRUE(server_->write(frame.data(), 1));
    ASSERT_TRUE(server_->write(frame.data() + 1, frame.size() - 1));
    ASSERT_EQ(reading.wait_for(milliseconds(kConnectMs)), std::future_status::ready);
    EXPECT_EQ(reading.get(), DesktopReadResult::frame) << error.message;
    EXPECT_EQ(payload, body);

    // Bytes already waiting are read first; the wake ends the wait after them.
    ASSERT_TRUE(server_->write(frame.data(), frame.size()));
    // The wake comes after the whole frame is queued: this read still returns the frame, and the
    // wake stays pending for the next read.
    transport_.wake();
    EXPECT_EQ(transport_.read_frame(payload, 60000, error), DesktopReadResult::frame);
    EXPECT_EQ(payload, body);
    // Nothing more is sent, so only the kept wake can end this 60 s wait quickly.
    auto next = std::async(std::launch::async, [&] { return transport_.read_frame(payload, 60000, error); });
    ASSERT_EQ(next.wait_for(milliseconds(kConnectMs)), std::future_status::ready);
    EXPECT_EQ(next.get(), DesktopReadResult::no_data);
    expect_same_error(error, sentinel_error());
}

TEST_F(ConnectedPipe, DesktopClosingDuringTheIdleWaitEndsItAsClosed) {
    SdkError error = sentinel_error();
    std::vector<uint8_t> payload;
    auto reading = std::async(std::launch::async, [&] { return transport_.read_frame(payload, 60000, error); });
    // Closing the server end while the read is idle must end it as closed, not failed, with the
    // error untouched.
    server_->close();
    ASSERT_EQ(reading.wait_for(milliseconds(kConnectMs)), std::future_status::ready);
    EXPECT_EQ(reading.get(), DesktopReadResult::closed);
    expect_same_error(error, sentinel_error());
}

TEST_F(ConnectedPipe, CancelEndsAReadWaitingForTheRestOfAFrame) {
    // The header promises 100 bytes but only 10 follow, so the read is left waiting inside a
    // frame.
    std::vector<uint8_t> partial = header_for(100);
    partial.insert(partial.end(), 10, 0xAB);
    ASSERT_TRUE(server_->write(partial.data(), partial.size()));

    SdkError error = sentinel_error();
    std::vector<uint8_t> payload;
    // The 10 ms limit covers only the idle wait before a frame starts; once header bytes are
    // there, the read keeps waiting for the rest.
    auto reading = std::async(std::launch::async, [&] { return transport_.read_frame(payload, 10, error); });
    transport_.cancel();
    // Whether the cancel lands before or during the payload wait, the result
    // is `closed`; the 5000 ms stall would be `failed`.
    ASSERT_EQ(reading.wait_for(milliseconds(kConnectMs)), std::future_status::ready);
    EXPECT_EQ(reading.get(), DesktopReadResult::closed);
    expect_same_error(error, sentinel_error());
}

// --- frames -------------------------------------------------------------

TEST_F(ConnectedPipe, WritesOneFramePerPayload) {
    // The payload is larger than the 64 KiB buffer, so the server must read concurrently or the
    // write would stall; the read starts first.
    const std::vector<uint8_t> payload = pattern(200000, 3);  // larger than the pipe's buffer
    std::vector<uint8_t> received(4 + payload.size());
    auto reading = std::async(std::launch::async, [&] { return server_->read(received.data(), received.size()); });
    SdkError error;
    ASSERT_TRUE(transport_.write_frame(payload, error)) << error.message;
    // Waits until the server has read all 200004 bytes.
    ASSERT_TRUE(reading.get());
    EXPECT_EQ(std::vector<uint8_t>(received.begin(), received.begin() + 4),
              (std::vector<uint8_t>{0x40, 0x0D, 0x03, 0x00}));  // 200000, little-endian
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), received.begin() + 4));
}

TEST_F(ConnectedPipe, ReadsBackToBackFramesOneAtATime) {
    std::vector<uint8_t> stream = header_for(3);
    stream.insert(stream.end(), {'o', 'n', 'e'});
    const std::vector<uint8_t> second = header_for(5);
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), {'s', 'e', 'c', 'o', 'n'});
    // Both frames go out in one write, so the transport must split them using the lengths.
    ASSERT_TRUE(server_->write(stream.data(), stream.size()));

    SdkError error;
    std::vector<uint8_t> payload(50, 0xEE);  // old contents must not leak into the result
    ASSERT_EQ(transport_.read_frame(payload, 1000, error), DesktopReadResult::frame);
    EXPECT_EQ(payload, (std::vector<uint8_t>{'o', 'n', 'e'}));
    ASSERT_EQ(transport_.read_frame(payload, 1000, error), DesktopReadResult::frame);
    EXPECT_EQ(payload, (std::vector<uint8_t>{'s', 'e', 'c', 'o', 'n'}));
    // The stream is empty after the two frames, so the next read idles out with no_data.
    EXPECT_EQ(transport_.read_frame(payload, 25, error), DesktopReadResult::no_data);
}

TEST_F(ConnectedPipe, FrameArrivingInPiecesIsReturnedWhole) {
    const std::vector<uint8_t> body = pattern(3000, 11);
    std::vector<uint8_t> frame = header_for(static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    // Two header bytes are there before the read starts; the rest follows in
    // pieces. The pauses only spread the frame over several pipe reads.
    ASSERT_TRUE(server_->write(frame.data(), 2));
    std::thread writer([&] {
        // Offsets into the frame: bytes 2–3 finish the header, then come one payload byte, bytes
        // 5–999, and the rest, so even the header spans reads.
        const size_t cuts[] = {2, 4, 5, 1000, frame.size()};
        for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
            // Each 30 ms pause is longer than the read's 10 ms limit, showing the limit no longer
            // applies once a frame has begun.
            Sleep(30);
            if (!server_->write(frame.data() + cuts[i], cuts[i + 1] - cuts[i])) {
                // Stops on a failed write so the thread ends and join cannot hang.
                return;
            }
        }
    });
    SdkError error;
    std::vector<uint8_t> payload;
    EXPECT_EQ(transport_.read_frame(payload, 10, error), DesktopReadResult::frame) << error.message;
    writer.join();
    EXPECT_EQ(payload, body);
}

TEST_F(ConnectedPipe, LargestFrameIsAccepted) {
    // 16 MiB is the largest accepted length; FrameLengthOutOfRange shows one byte more fails.
    constexpr uint32_t kLargest = 16u * 1024u * 1024u;
    const std::vector<uint8_t> body = pattern(kLargest, 5);
    // The header is there before the read starts; the payload, far larger
    // than the pipe's buffer, streams in while it runs.
    const std::vector<uint8_t> header = header_for(kLargest);
    ASSERT_TRUE(server_->write(header.data(), header.size()));
    // Written on another thread, since 16 MiB cannot fit the pipe buffer and the write blocks
    // until the transport drains it.
    auto writing = std::async(std::launch::async, [&] { return server_->write(body.data(), body.size()); });
    SdkError error;
    std::vector<uint8_t> payload;
    EXPECT_EQ(transport_.read_frame(payload, 1000, error), DesktopReadResult::frame) << error.message;
    EXPECT_TRUE(writing.get());
    // Compared with == so a failure does not print both 16 MiB vectors.
    EXPECT_TRUE(payload == body);
}

TEST_F(ConnectedPipe, FrameLengthOutOfRangeFails) {
    // One past the 16 MiB maximum, zero and the largest 32-bit value: an empty frame is rejected
    // as well.
    for (uint32_t length : {16u * 1024u * 1024u + 1u, 0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> header = header_for(length);
        ASSERT_TRUE(server_->write(header.data(), header.size()));
        SdkError error;
        std::vector<uint8_t> payload;
        // An out-of-range length is a validation failure that is not retryable, unlike the channel
        // errors.
        EXPECT_EQ(transport_.read_frame(payload, 1000, error), DesktopReadResult::failed);
        EXPECT_EQ(error.code, "INVALID_PROTOBUF_PAYLOAD");
        EXPECT_EQ(error.message, "Desktop session frame length is invalid");
        EXPECT_EQ(error.category, "validation");
        EXPECT_FALSE(error.retryable);
        EXPECT_EQ(error.channel_state, "");
        EXPECT_EQ(error.attach_state, "");
    }
}

// --- the desktop going away ---------------------------------------------

TEST_F(ConnectedPipe, PeerClosingReadsAsClosed) {
    server_->close();
    SdkError error = sentinel_error();
    std::vector<uint8_t> payload;
    EXPECT_EQ(transport_.read_frame(payload, 1000, error), DesktopReadResult::closed);
    expect_same_error(error, sentinel_error());
}

TEST_F(ConnectedPipe, PeerDisconnectingReadsAsClosed) {
    // Disconnecting the server end without closing it must read the same as a close.
    server_->disconnect();
    SdkError error = sentinel_error();
    std::vector<uint8_t> payload;
    EXPECT_EQ(transport_.read_frame(payload, 1000, error), DesktopReadResult::closed);
    expect_same_error(error, sentinel_error());
}

TEST_F(ConnectedPipe, PeerClosingInsideAFrameReadsAsClosed) {
    std::vector<uint8_t> partial = header_for(10);
    partial.insert(partial.end(), {1, 2, 3});
    // Three of the ten promised bytes are sent, then the server closes while the read waits for
    // the remaining seven.
    ASSERT_TRUE(server_->write(partial.data(), partial.size()));
    auto closing = std::async(std::launch::async, [&] { server_->close(); });
    SdkError error = sentinel_error();
    std::vector<uint8_t> payload;
    EXPECT_EQ(transport_.read_frame(payload, 1000, error), DesktopReadResult::closed);
    closing.get();
    expect_same_error(error, sentinel_error());
}

// --- failing writes -----------------------------------------------------

TEST(WindowsPipeWrite, NotConnected) {
    WindowsNamedPipeTransport transport;
    SdkError error;
    // Writing before any connect fails with a retryable bridge error whose text is that of
    // ERROR_PIPE_NOT_CONNECTED.
    EXPECT_FALSE(transport.write_frame({1, 2, 3}, error));
    expect_bridge_error(error, "Desktop session pipe is not connected", ERROR_PIPE_NOT_CONNECTED);
    std::vector<uint8_t> payload;
    SdkError untouched = sentinel_error();
    // A read on an unconnected transport reports closed and, unlike the write, leaves the error
    // alone.
    EXPECT_EQ(transport.read_frame(payload, 1000, untouched), DesktopReadResult::closed);
    expect_same_error(untouched, sentinel_error());
}

// Connects like ConnectedPipe but through a 4096-byte buffer, so a large write soon blocks.
class StalledReader : public ConnectedPipe {
protected:
    // A small pipe buffer that the server never drains.
    void SetUp() override { open(4096); }
};

TEST_F(StalledReader, WriteGivesUpWithTheTimeoutText) {
    SdkError error;
    // 1 MiB cannot pass a 4096-byte buffer that is never read, so the write stalls until the
    // transport gives up.
    EXPECT_FALSE(transport_.write_frame(pattern(1024 * 1024, 1), error));
    expect_bridge_error(error, "Timed out writing desktop session pipe", ERROR_TIMEOUT);
}

TEST_F(StalledReader, CancelEndsAStalledWrite) {
    SdkError error;
    auto writing =
        std::async(std::launch::async, [&] { return transport_.write_frame(pattern(1024 * 1024, 2), error); });
    const auto started = steady_clock::now();
    // Cancel is the only thing that can end this write before the transport's own stall limit.
    transport_.cancel();
    ASSERT_EQ(writing.wait_for(milliseconds(kConnectMs)), std::future_status::ready);
    EXPECT_FALSE(writing.get());
    // Well before the 5000 ms stall limit.
    EXPECT_LT(steady_clock::now() - started, milliseconds(4000));
    // Only the code is checked, since the system text behind a cancelled write is not pinned here.
    EXPECT_EQ(error.code, "DESKTOP_SESSION_BRIDGE_ERROR");
}

}  // namespace
}  // namespace zeq::desktop
