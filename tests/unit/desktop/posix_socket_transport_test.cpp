/*
 * Checks PosixSocketTransport against a TestSocketServer over Unix domain sockets. Connect maps
 * endpoint names to socket paths, retries until its deadline, stops early on other errors, can be
 * cancelled and refuses a peer run by another user. Each frame is a 4-byte length followed by the
 * payload, so {1, 2, 3} travels as 3, 0, 0, 0, 1, 2, 3. Once connected, read_frame waits idly for
 * data, ends early on wake or cancel, and returns frame, no_data, closed or failed; writes and
 * stalled reads are bounded by the timeout given to the constructor. Where the code expects the
 * error to be left alone, the test pre-fills the SdkError with sentinel values and then compares
 * every field.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/posix_socket_transport.h"
#include "posix_test_server.h"
#include "posix_test_support.h"

namespace zeq::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::elapsed_since;
using test::frame_header;
using test::framed;
using test::ScopedEnv;
using test::TempDir;
using test::TestSocketServer;

// The Windows named-pipe prefix as a C++ literal; the transport drops it when it appears exactly,
// in this letter case.
constexpr const char* kPrefix = "\\\\.\\pipe\\";

// A record every test pre-fills, so that "left untouched" can be checked.
SdkError sentinel_error() {
    // Every text field is non-empty and retryable is false, so a write to any field shows up in
    // expect_same_error.
    SdkError error;
    error.code = "SENTINEL";
    error.message = "untouched";
    error.category = "runtime";
    error.retryable = false;
    error.channel_state = "channel-before";
    error.attach_state = "attach-before";
    return error;
}

// Compares all six fields; comparing only the code would miss a partial overwrite.
void expect_same_error(const SdkError& actual, const SdkError& expected) {
    EXPECT_EQ(actual.code, expected.code);
    EXPECT_EQ(actual.message, expected.message);
    EXPECT_EQ(actual.category, expected.category);
    EXPECT_EQ(actual.retryable, expected.retryable);
    EXPECT_EQ(actual.channel_state, expected.channel_state);
    EXPECT_EQ(actual.attach_state, expected.attach_state);
}

// A bridge error carries "context: strerror(errno)", is retryable, and leaves both state fields
// empty.
void expect_bridge_error(const SdkError& error, const std::string& context, int code) {
    EXPECT_EQ(error.code, "DESKTOP_SESSION_BRIDGE_ERROR");
    EXPECT_EQ(error.message, context + ": " + std::strerror(code));
    EXPECT_EQ(error.category, "channel");
    EXPECT_TRUE(error.retryable);
    EXPECT_TRUE(error.channel_state.empty());
    EXPECT_TRUE(error.attach_state.empty());
}

// A connect timeout reports that the session is missing, not a bridge fault, and is also
// retryable.
void expect_connect_timeout(const SdkError& error) {
    EXPECT_EQ(error.code, "DESKTOP_SESSION_REQUIRED");
    EXPECT_EQ(error.message, "Timed out connecting to the desktop session pipe");
    EXPECT_EQ(error.category, "channel");
    EXPECT_TRUE(error.retryable);
    EXPECT_TRUE(error.channel_state.empty());
    EXPECT_TRUE(error.attach_state.empty());
}

// Consecutive bytes differ, so a dropped or reordered chunk changes the comparison unless it
// shifts by a multiple of 256. Example: index 8 gives 255, and index 9 gives 286, stored as 30.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    return bytes;
}

// --- connect -------------------------------------------------------------

TEST(PosixSocketConnect, MapsEndpointNamesToSocketPaths) {
    TempDir runtime;
    TempDir elsewhere;
    ASSERT_TRUE(runtime.ok() && elsewhere.ok());
    // XDG_RUNTIME_DIR decides where bare names resolve; elsewhere holds a socket reached only by
    // absolute path.
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path());
    TestSocketServer in_runtime(runtime / "zeq-test-pipe");
    TestSocketServer absolute(elsewhere / "desktop.sock");
    ASSERT_TRUE(in_runtime.listening() && absolute.listening());

    struct Case {
        std::string endpoint;
        TestSocketServer* expected;
    } cases[] = {
        {"zeq-test-pipe", &in_runtime},
        {std::string(kPrefix) + "zeq-test-pipe", &in_runtime},
        {absolute.path(), &absolute},
        {std::string(kPrefix) + absolute.path(), &absolute},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        PosixSocketTransport transport;
        SdkError error;
        ASSERT_TRUE(transport.connect(c.endpoint, 5000, error)) << error.message;
        // Whichever server was not expected must have no pending connection.
        TestSocketServer* other = c.expected == &in_runtime ? &absolute : &in_runtime;
        ASSERT_TRUE(c.expected->accept());
        EXPECT_FALSE(other->accept(0)) << "connected to the wrong socket";

        // The connection carries frames byte for byte.
        ASSERT_TRUE(transport.write_frame({1, 2, 3}, error));
        std::vector<uint8_t> received;
        ASSERT_TRUE(c.expected->receive_bytes(received, 7));
        // 3 bytes of payload behind a 4-byte length, low byte first.
        EXPECT_EQ(received, (std::vector<uint8_t>{3, 0, 0, 0, 1, 2, 3}));
    }
}

TEST(PosixSocketConnect, BareNamesLiveInTmpWithoutRuntimeFolder) {
    // The pid keeps the name apart from other runs of this test.
    const std::string name = "zeq-posix-test-" + std::to_string(::getpid()) + ".sock";
    TestSocketServer server("/tmp/" + name);
    ASSERT_TRUE(server.listening());
    for (const char* runtime : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(runtime == nullptr ? "unset" : "empty");
        // Both the unset and the empty runtime folder must fall back to /tmp.
        ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime == nullptr ? std::nullopt : std::optional<std::string>(""));
        PosixSocketTransport transport;
        SdkError error;
        ASSERT_TRUE(transport.connect(name, 5000, error)) << error.message;
        EXPECT_TRUE(server.accept());
    }
}

TEST(PosixSocketConnect, KeepsTryingUntilTheDeadlineWhenNothingListens) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", dir.path());
    // The socket file stays on disk, but nothing accepts on it any more.
    TestSocketServer stale(dir / "stale.sock");  // socket file without a listener
    stale.stop_listening();
    TestSocketServer listening(dir / "zeq-test-pipe");
    ASSERT_TRUE(listening.listening());

    // A missing file, a refused connection and a name that only looks prefixed are all retried
    // until the 150 ms deadline.
    const std::string cases[] = {
        dir / "missing.sock",
        stale.path(),
        // The prefix is case-sensitive: this names a file with backslashes.
        "\\\\.\\PIPE\\zeq-test-pipe",
    };
    for (const std::string& endpoint : cases) {
        SCOPED_TRACE(endpoint);
        PosixSocketTransport transport;
        SdkError error = sentinel_error();
        const auto start = steady_clock::now();
        EXPECT_FALSE(transport.connect(endpoint, 150, error));
        // 10 ms of slack below the deadline absorbs clock granularity.
        EXPECT_GE(elapsed_since(start), milliseconds(140));
        EXPECT_LT(elapsed_since(start), milliseconds(5000));
        expect_connect_timeout(error);
    }
    // No connection reached zeq-test-pipe, which proves that the upper-case prefix was not
    // stripped.
    EXPECT_FALSE(listening.accept(0));
}

TEST(PosixSocketConnect, ConnectsToADesktopThatStartsListeningLate) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "late.sock";
    PosixSocketTransport transport;
    SdkError error;
    // Runs in another thread so the server can appear during the 10 s deadline.
    auto connected = std::async(std::launch::async, [&] { return transport.connect(path, 10000, error); });
    // The server appears while the transport is retrying (or before its
    // first try); either way the connection must be made.
    TestSocketServer server(path);
    ASSERT_TRUE(server.listening());
    EXPECT_TRUE(connected.get()) << error.message;
    EXPECT_TRUE(server.accept());
}

TEST(PosixSocketConnect, OtherFailuresEndAtOnceWithABridgeError) {
    PosixSocketTransport transport;
    SdkError error;
    // 205 characters, more than sockaddr_un's sun_path can hold, so connect fails with
    // ENAMETOOLONG instead of retrying.
    const std::string too_long = "/tmp/" + std::string(200, 'x');
    const auto start = steady_clock::now();
    EXPECT_FALSE(transport.connect(too_long, 30000, error));
    EXPECT_LT(elapsed_since(start), milliseconds(5000)) << "must not retry until the deadline";
    expect_bridge_error(error, "Could not open desktop session pipe", ENAMETOOLONG);
}

// A cancellation ends a retrying connect long before its 60 s deadline, and it is not reported as
// an error: the sentinel stays intact.
TEST(PosixSocketConnect, CancelWhileConnectingLeavesTheErrorUntouched) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    PosixSocketTransport transport;
    SdkError error = sentinel_error();
    auto connected =
        std::async(std::launch::async, [&] { return transport.connect(dir / "missing.sock", 60000, error); });
    // `connect` forgets cancellations from before its start, so keep
    // cancelling until it gives up.
    const bool ended = test::wait_until([&] {
        transport.cancel();
        return connected.wait_for(milliseconds(10)) == std::future_status::ready;
    });
    // The connect must end within wait_until's limit.
    ASSERT_TRUE(ended) << "connect ignored cancel";
    EXPECT_FALSE(connected.get());
    expect_same_error(error, sentinel_error());
}

// A cancel made before connect is not kept, so the connection works, and a later read waits out
// its 20 ms idle time with no_data instead of returning closed.
TEST(PosixSocketConnect, ConnectForgetsAnEarlierCancel) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    TestSocketServer server(dir / "desktop.sock");
    ASSERT_TRUE(server.listening());
    PosixSocketTransport transport;
    transport.cancel();
    SdkError error;
    ASSERT_TRUE(transport.connect(server.path(), 5000, error)) << error.message;
    ASSERT_TRUE(server.accept());
    std::vector<uint8_t> payload;
    EXPECT_EQ(transport.read_frame(payload, 20, error), DesktopReadResult::no_data);
}

// The desktop socket may sit in a shared folder; a server run by any other
// user must be refused, or that user could pose as the desktop.
TEST(PosixSocketConnect, RefusesAServerRunByAnotherUser) {
    // Changing to another uid with setresuid needs root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to serve the socket as another user";
    }
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    struct Case {
        const char* socket_name;
        uid_t server_uid;
        gid_t server_gid;
        bool accepted;
    } cases[] = {
        {"own.sock", 0, 0, true},
        {"nobody.sock", 65534, 65534, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket_name);
        const std::string path = dir / c.socket_name;
        // Bound here, listened on by a child that first becomes the other
        // user: the peer credentials are those of the process that listens.
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zero-filled, so the path stays terminated as long as it is shorter than
        // sun_path.
        std::memcpy(address.sun_path, path.data(), path.size());
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // ready tells the parent the child listens; release holds the child until the parent
        // closes its write end.
        int ready[2];
        int release[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);

        const pid_t server = ::fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // The group is dropped before the user, because a process that is no longer root could
            // not change its group.
            if (::setresgid(c.server_gid, c.server_gid, c.server_gid) != 0 ||
                ::setresuid(c.server_uid, c.server_uid, c.server_uid) != 0 || ::listen(listener, 4) != 0) {
                ::_exit(1);
            }
            const char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1) {
                ::_exit(1);
            }
            char ignored;
            // read returns 0 once the parent closes release[1], and the child then exits.
            while (::read(release[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char byte = 0;
        // connect starts only after the child listens, so a refusal comes from the peer check, not
        // from a missing listener.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "server child failed to listen";

        PosixSocketTransport transport;
        SdkError error;
        const bool connected = transport.connect(path, 5000, error);
        ::close(release[1]);  // lets the child exit
        int status = 0;
        // Reaps the child so it is not left as a zombie.
        ASSERT_EQ(::waitpid(server, &status, 0), server);
        ::close(ready[0]);
        ::close(listener);

        EXPECT_EQ(connected, c.accepted) << error.message;
        if (!c.accepted) {
            EXPECT_EQ(error.code, "DESKTOP_SESSION_BRIDGE_ERROR");
            EXPECT_EQ(error.category, "channel");
            EXPECT_NE(error.message.find("Refused desktop session pipe"), std::string::npos) << error.message;
            // The message names the peer's uid.
            EXPECT_NE(error.message.find("65534"), std::string::npos) << error.message;
            // Nothing was left open to talk to the impostor.
            SdkError write_error;
            // The refused socket was not kept, so the transport reports itself as not connected.
            EXPECT_FALSE(transport.write_frame({1}, write_error));
            expect_bridge_error(write_error, "Desktop session pipe is not connected", ENOTCONN);
        }
    }
}

// --- connected transport -------------------------------------------------

class PosixSocketSession : public ::testing::Test {
protected:
    // Every session test starts with a transport connected and accepted.
    void SetUp() override { connect_transport(std::make_unique<PosixSocketTransport>()); }

    // The server is created once and reused; a loop that calls this again replaces transport_,
    // which drops the previous transport.
    void connect_transport(std::unique_ptr<PosixSocketTransport> transport) {
        ASSERT_TRUE(dir_.ok());
        if (!server_) {
            server_ = std::make_unique<TestSocketServer>(dir_ / "desktop.sock");
        }
        ASSERT_TRUE(server_->listening());
        transport_ = std::move(transport);
        SdkError error;
        ASSERT_TRUE(transport_->connect(server_->path(), 5000, error)) << error.message;
        ASSERT_TRUE(server_->accept());
    }

    DesktopReadResult read(std::vector<uint8_t>& payload, int32_t idle_wait_ms, SdkError& error) {
        return transport_->read_frame(payload, idle_wait_ms, error);
    }

    TempDir dir_;
    std::unique_ptr<TestSocketServer> server_;
    std::unique_ptr<PosixSocketTransport> transport_;
};

// Both frames arrive in one send, so bytes read past the first frame must be kept for the second.
TEST_F(PosixSocketSession, ReadsFramesThatFollowEachOtherDirectly) {
    std::vector<uint8_t> both = framed({10, 11, 12, 13, 14});
    const std::vector<uint8_t> second = framed({20});
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(server_->send_bytes(both));

    std::vector<uint8_t> payload(100, 0xEE);  // shrinks to exactly the frame
    SdkError error = sentinel_error();
    ASSERT_EQ(read(payload, 1000, error), DesktopReadResult::frame);
    EXPECT_EQ(payload, (std::vector<uint8_t>{10, 11, 12, 13, 14}));
    ASSERT_EQ(read(payload, 1000, error), DesktopReadResult::frame);
    EXPECT_EQ(payload, (std::vector<uint8_t>{20}));
    // With no data left, a 20 ms wait returns no_data, and the sentinel error is still intact.
    EXPECT_EQ(read(payload, 20, error), DesktopReadResult::no_data);
    expect_same_error(error, sentinel_error());
}

// 40 ms of idle waiting returns no_data after at least 35 ms; the 5 ms difference is slack for
// clock granularity.
TEST_F(PosixSocketSession, IdleWaitEndsWithNoData) {
    std::vector<uint8_t> payload;
    SdkError error = sentinel_error();
    const auto start = steady_clock::now();
    EXPECT_EQ(read(payload, 40, error), DesktopReadResult::no_data);
    EXPECT_GE(elapsed_since(start), milliseconds(35));
    expect_same_error(error, sentinel_error());
}

TEST_F(PosixSocketSession, DataArrivingDuringTheIdleWaitIsRead) {
    std::vector<uint8_t> payload;
    SdkError error;
    // A 60 s idle wait, ended by the frame that arrives during it.
    auto result = std::async(std::launch::async, [&] { return read(payload, 60000, error); });
    ASSERT_TRUE(server_->send_bytes(framed({42, 43})));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), DesktopReadResult::frame);
    EXPECT_EQ(payload, (std::vector<uint8_t>{42, 43}));
}

// cancel is sticky: it ends the running wait, and every later read returns closed at once without
// filling the error.
TEST_F(PosixSocketSession, CancelEndsAnIdleWaitAndLaterWaitsAtOnce) {
    std::vector<uint8_t> payload;
    SdkError error = sentinel_error();
    auto waiting = std::async(std::launch::async, [&] { return read(payload, 60000, error); });
    transport_->cancel();  // before or during the wait: both must end it
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), DesktopReadResult::closed);

    const auto start = steady_clock::now();
    EXPECT_EQ(read(payload, 60000, error), DesktopReadResult::closed);
    EXPECT_LT(elapsed_since(start), milliseconds(5000));
    expect_same_error(error, sentinel_error());
}

// wake ends exactly one idle wait, with no_data, and leaves the connection usable.
TEST_F(PosixSocketSession, WakeEndsOneIdleWaitWhetherItComesBeforeOrDuring) {
    std::vector<uint8_t> payload;
    SdkError error = sentinel_error();
    // Before the wait: kept until a wait starts. Two wakes count as one.
    transport_->wake();
    transport_->wake();
    auto early = std::async(std::launch::async, [&] { return read(payload, 60000, error); });
    ASSERT_EQ(early.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(early.get(), DesktopReadResult::no_data);

    // Used up: the next wait runs its course.
    auto start = steady_clock::now();
    EXPECT_EQ(read(payload, 40, error), DesktopReadResult::no_data);
    EXPECT_GE(elapsed_since(start), milliseconds(35));

    // Before or during a long wait: either way it ends without a cancellation.
    auto during = std::async(std::launch::async, [&] { return read(payload, 60000, error); });
    transport_->wake();
    ASSERT_EQ(during.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(during.get(), DesktopReadResult::no_data);

    // Not sticky like `cancel`: the connection goes on.
    ASSERT_TRUE(server_->send_bytes(framed({7})));
    EXPECT_EQ(read(payload, 60000, error), DesktopReadResult::frame);
    EXPECT_EQ(payload, (std::vector<uint8_t>{7}));
    expect_same_error(error, sentinel_error());
}

// Bytes already waiting are returned first; the wake is not used up by that read, so it ends the
// next wait at once.
TEST_F(PosixSocketSession, WaitingBytesWinOverAWakeThatStaysForTheNextWait) {
    ASSERT_TRUE(server_->send_bytes(framed({1, 2})));
    transport_->wake();
    std::vector<uint8_t> payload;
    SdkError error = sentinel_error();
    EXPECT_EQ(read(payload, 60000, error), DesktopReadResult::frame);
    EXPECT_EQ(payload, (std::vector<uint8_t>{1, 2}));
    auto next = std::async(std::launch::async, [&] { return read(payload, 60000, error); });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(next.get(), DesktopReadResult::no_data);
    expect_same_error(error, sentinel_error());
}

// Header and payload are each split in two, so the reader must keep a partial header and a partial
// payload across gaps of 30 ms.
TEST_F(PosixSocketSession, FrameArrivingInPiecesIsReturnedWhole) {
    const std::vector<uint8_t> payload_bytes = pattern(3000);
    const std::vector<uint8_t> header = frame_header(3000);
    // Header and payload each in two pieces, with pauses so that the reader
    // meets every gap (the result must be the same if it does not).
    const std::vector<std::vector<uint8_t>> pieces = {
        {header.begin(), header.begin() + 1},
        {header.begin() + 1, header.end()},
        {payload_bytes.begin(), payload_bytes.begin() + 1000},
        {payload_bytes.begin() + 1000, payload_bytes.end()},
    };
    auto sender = std::async(std::launch::async, [&] {
        for (const auto& piece : pieces) {
            if (!server_->send_bytes(piece)) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(30));
        }
        return true;
    });
    std::vector<uint8_t> payload;
    SdkError error;
    DesktopReadResult result = DesktopReadResult::no_data;
    // The first idle wait may end before the first piece arrives.
    ASSERT_TRUE(test::wait_until([&] {
        result = read(payload, 50, error);
        return result != DesktopReadResult::no_data;
    }));
    EXPECT_EQ(result, DesktopReadResult::frame) << error.message;
    EXPECT_EQ(payload, payload_bytes);
    EXPECT_TRUE(sender.get());
}

// The largest accepted payload is 16777216 bytes (2^24); one byte more, a zero length and
// 0xFFFFFFFF are all rejected.
TEST_F(PosixSocketSession, FrameLengthLimits) {
    struct Case {
        uint32_t length;
        bool accepted;
    } cases[] = {
        {16777216, true},
        {16777217, false},
        {0, false},
        {0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // A fresh transport per case, so a rejected header from an earlier case cannot affect this
        // one.
        connect_transport(std::make_unique<PosixSocketTransport>());
        std::vector<uint8_t> sent;
        std::future<bool> sender;
        if (c.accepted) {
            sent = pattern(c.length);
            // The payload exceeds any socket buffer: send while reading.
            sender = std::async(std::launch::async, [&] {
                return server_->send_bytes(frame_header(c.length)) && server_->send_bytes(sent);
            });
        } else {
            // A rejected length fails on the header alone, so no payload is sent.
            ASSERT_TRUE(server_->send_bytes(frame_header(c.length)));
        }
        std::vector<uint8_t> payload;
        SdkError error = sentinel_error();
        const DesktopReadResult result = read(payload, 5000, error);
        if (c.accepted) {
            EXPECT_EQ(result, DesktopReadResult::frame) << error.message;
            EXPECT_TRUE(sender.get());
            EXPECT_EQ(payload.size(), c.length);
            EXPECT_TRUE(payload == sent) << "payload bytes differ";
            expect_same_error(error, sentinel_error());
        } else {
            EXPECT_EQ(result, DesktopReadResult::failed);
            // A bad length is a validation error and is not retryable, unlike the channel errors.
            EXPECT_EQ(error.code, "INVALID_PROTOBUF_PAYLOAD");
            EXPECT_EQ(error.message, "Desktop session frame length is invalid");
            EXPECT_EQ(error.category, "validation");
            EXPECT_FALSE(error.retryable);
            EXPECT_TRUE(error.channel_state.empty());
        }
    }
}

// The desktop closing its end between frames, inside a header or inside a payload reads as closed,
// at once and without touching the error.
TEST_F(PosixSocketSession, DesktopClosingItsEndReadsAsClosed) {
    struct Case {
        const char* name;
        std::vector<uint8_t> before_close;
    } cases[] = {
        {"between frames", {}},
        {"inside the header", {5, 0}},
        {"inside the payload", {5, 0, 0, 0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect_transport(std::make_unique<PosixSocketTransport>());
        // The first case sends nothing, so the close falls between frames.
        ASSERT_TRUE(server_->send_bytes(c.before_close));
        server_->close_client();
        std::vector<uint8_t> payload;
        SdkError error = sentinel_error();
        const auto start = steady_clock::now();
        EXPECT_EQ(read(payload, 60000, error), DesktopReadResult::closed);
        EXPECT_LT(elapsed_since(start), milliseconds(5000)) << "closed must not wait";
        expect_same_error(error, sentinel_error());
    }
}

TEST_F(PosixSocketSession, StalledPayloadFailsTheRead) {
    // 200 is the I/O bound in milliseconds here, in place of the default 5000.
    connect_transport(std::make_unique<PosixSocketTransport>(200));
    // The header announces 8 bytes but only 2 follow, so the read fails after the 200 ms bound
    // even though its idle wait is 1000 ms.
    ASSERT_TRUE(server_->send_bytes({8, 0, 0, 0, 1, 2}));  // the rest never comes
    std::vector<uint8_t> payload;
    SdkError error;
    EXPECT_EQ(read(payload, 1000, error), DesktopReadResult::failed);
    expect_bridge_error(error, "Timed out reading desktop session pipe", ETIMEDOUT);
}

TEST_F(PosixSocketSession, ReaderThatNeverDrainsFailsTheWrite) {
    connect_transport(std::make_unique<PosixSocketTransport>(200));
    SdkError error;
    // 8 MiB (8 << 20 bytes) fills the socket buffers, so with nothing drained the write stops and
    // ends after the 200 ms bound.
    EXPECT_FALSE(transport_->write_frame(pattern(8 << 20), error));  // server never reads
    expect_bridge_error(error, "Timed out writing desktop session pipe", ETIMEDOUT);
}

TEST_F(PosixSocketSession, CancelEndsAStalledWrite) {
    // The default 5000 ms bound: only the cancellation can end this early.
    transport_->cancel();
    SdkError error;
    const auto start = steady_clock::now();
    // The earlier cancel makes this write end well within the default bound, and it still reports
    // a timeout.
    EXPECT_FALSE(transport_->write_frame(pattern(8 << 20), error));
    EXPECT_LT(elapsed_since(start), milliseconds(4000));
    expect_bridge_error(error, "Timed out writing desktop session pipe", ETIMEDOUT);
}

TEST_F(PosixSocketSession, WriteToAClosedDesktopFailsWithoutSigpipe) {
    server_->close_client();
    SdkError error;
    // A raised SIGPIPE would end the test binary here.
    EXPECT_FALSE(transport_->write_frame({1, 2, 3}, error));
    EXPECT_EQ(error.code, "DESKTOP_SESSION_BRIDGE_ERROR");
    // Only the prefix is checked; the errno text after it is not fixed by the test.
    EXPECT_EQ(error.message.rfind("Could not write desktop session pipe: ", 0), 0u) << error.message;
}

// close drops the connection, writes and reads behave as if it had never connected, and the same
// transport can connect again.
TEST_F(PosixSocketSession, CloseDisconnectsAndAllowsConnectingAgain) {
    transport_->close();
    SdkError error;
    EXPECT_FALSE(transport_->write_frame({1}, error));
    expect_bridge_error(error, "Desktop session pipe is not connected", ENOTCONN);
    std::vector<uint8_t> payload;
    EXPECT_EQ(read(payload, 60000, error), DesktopReadResult::closed);

    ASSERT_TRUE(transport_->connect(server_->path(), 5000, error)) << error.message;
    ASSERT_TRUE(server_->accept());
    ASSERT_TRUE(server_->send_bytes(framed({9})));
    ASSERT_EQ(read(payload, 5000, error), DesktopReadResult::frame);
    EXPECT_EQ(payload, std::vector<uint8_t>{9});
}

// A transport that never connected fails its writes with ENOTCONN but reports a read as closed,
// leaving the error untouched.
TEST(PosixSocketUnconnected, WriteFailsAndReadIsClosed) {
    PosixSocketTransport transport;
    SdkError error;
    EXPECT_FALSE(transport.write_frame({1, 2}, error));
    expect_bridge_error(error, "Desktop session pipe is not connected", ENOTCONN);
    std::vector<uint8_t> payload;
    SdkError untouched = sentinel_error();
    EXPECT_EQ(transport.read_frame(payload, 60000, untouched), DesktopReadResult::closed);
    expect_same_error(untouched, sentinel_error());
}

}  // namespace
}  // namespace zeq::desktop
