// The server end of the platform's pipes (the simulators and the test bridges
// serve with it), against the library's own client end, the hosted pipe.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostbridge/hosted_pipe.h"
#include "hostbridge_test_support.h"
#include "platform/cancel_signal.h"
#include "platform/pipe_server.h"

namespace zeq::platform {
namespace {

using hostbridge::Clock;
using hostbridge::HostedPipe;
using hostbridge::PipeIo;
using hostbridge::PipeOpen;
using hostbridge::testing::kGenerousMs;
using hostbridge::testing::unique_pipe_name;

Clock::time_point generous_deadline() { return Clock::now() + std::chrono::milliseconds(kGenerousMs); }

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    return bytes;
}

// A listener with one client connected through the hosted pipe.
struct Connected {
    // The client's open runs before accept is called, so accept finds a connection already
    // waiting. Failures here are only recorded, which can leave `stream` null, so each test checks
    // ok() before touching it. The stop signal is given to accept only.
    explicit Connected(const std::string& tag, const CancelSignal* stop = nullptr) : client(client_cancel) {
        std::string error;
        EXPECT_TRUE(listener.listen(unique_pipe_name(tag), error)) << error;
        EXPECT_EQ(client.open(listener.name()), PipeOpen::opened);
        EXPECT_EQ(listener.accept(kGenerousMs, stop, stream, error), AcceptResult::accepted) << error;
    }
    // True only when accept handed over a stream and the hosted client still reports itself open.
    bool ok() const { return stream != nullptr && client.is_open(); }

    // Declared before `client` because members are built in declaration order, and the initializer
    // list passes this signal to the HostedPipe constructor. Destruction runs the other way, so
    // the stream goes first and the signal last.
    CancelSignal client_cancel;
    PipeListener listener;
    HostedPipe client;
    std::unique_ptr<PipeStream> stream;
};

TEST(PlatformPipeServer, CarriesBytesBothWaysAndSeesTheClientLeave) {
    Connected c("both-ways");
    ASSERT_TRUE(c.ok());

    // More than the pipe holds, so the server's write waits for the reader.
    const std::vector<uint8_t> down = pattern(512 * 1024);
    bool written = false;
    // The write runs on its own thread because write_all does not return until the client has
    // drained enough of the pipe. `written` is read only after join, so the two threads never
    // touch it at the same time.
    std::thread writer([&] { written = c.stream->write_all(down.data(), down.size()); });
    std::vector<uint8_t> received(down.size());
    EXPECT_EQ(c.client.read_exact(received.data(), received.size(), generous_deadline()), PipeIo::done);
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(received, down);

    const std::vector<uint8_t> up = pattern(300);
    ASSERT_EQ(c.client.write_all(up.data(), up.size(), generous_deadline()), PipeIo::done);
    // Waits until the client's 300 bytes are readable, so the read_some below has data and does
    // not just time out.
    EXPECT_EQ(c.stream->wait_readable(kGenerousMs), PipeStream::Status::ok);
    std::vector<uint8_t> first(100);
    size_t got = 0;
    // read_some may return fewer bytes than asked, and `got` says how many (1 to 100). For
    // example, if it returns 100, the read_exact below must fetch the remaining 200.
    ASSERT_EQ(c.stream->read_some(first.data(), first.size(), got, kGenerousMs), PipeStream::Status::ok);
    ASSERT_GT(got, 0u);
    std::vector<uint8_t> rest(up.size() - got);
    ASSERT_EQ(c.stream->read_exact(rest.data(), rest.size(), kGenerousMs), PipeStream::Status::ok);
    // Drops the unfilled tail of `first` before the rest is appended, so the joined bytes line up
    // with `up`.
    first.resize(got);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, up);

    c.client.close();
    uint8_t byte = 0;
    // Once the client has closed, a read reports closed rather than waiting out its time limit.
    EXPECT_EQ(c.stream->read_exact(&byte, 1, kGenerousMs), PipeStream::Status::closed);
}

TEST(PlatformPipeServer, AnAcceptThatTimedOutStillGetsTheNextClient) {
    PipeListener listener;
    std::string error;
    ASSERT_TRUE(listener.listen(unique_pipe_name("late-client"), error)) << error;
    std::unique_ptr<PipeStream> stream;
    // A 20 ms accept with no client times out and leaves the stream unset.
    EXPECT_EQ(listener.accept(20, nullptr, stream, error), AcceptResult::timed_out);
    EXPECT_TRUE(stream == nullptr);

    CancelSignal cancel;
    HostedPipe client(cancel);
    ASSERT_EQ(client.open(listener.name()), PipeOpen::opened);
    ASSERT_EQ(listener.accept(kGenerousMs, nullptr, stream, error), AcceptResult::accepted) << error;
    // A connected client that sends nothing gives timeout here, not closed.
    EXPECT_EQ(stream->wait_readable(20), PipeStream::Status::timeout);

    // The listener serves on: a second client gets a stream of its own.
    HostedPipe second(cancel);
    ASSERT_EQ(second.open(listener.name()), PipeOpen::opened);
    // This overload returns the stream itself rather than a result code.
    EXPECT_TRUE(listener.accept(kGenerousMs) != nullptr);
}

TEST(PlatformPipeServer, EveryWaitEndsOnTheStopSignal) {
    struct Case {
        const char* name;
        // Gets the connection, a second listener that no client ever reaches, and the stop signal.
        // It returns true when the wait ended because of the stop.
        std::function<bool(Connected&, PipeListener& idle, const CancelSignal& stop)> stopped;
    };
    const Case cases[] = {
        {"accept",
         [](Connected&, PipeListener& idle, const CancelSignal& stop) {
             std::unique_ptr<PipeStream> none;
             std::string error;
             // A timeout of -1 sets no time limit, and nothing connects to `idle`, so only the
             // stop signal can end this accept.
             return idle.accept(-1, &stop, none, error) == AcceptResult::stopped;
         }},
        {"wait readable",
         [](Connected& c, PipeListener&, const CancelSignal&) {
             // No stop is passed here. This case holds only if the stream keeps watching the
             // signal that Connected gave to accept.
             return c.stream->wait_readable(-1) == PipeStream::Status::stopped;
         }},
        {"read exact",
         [](Connected& c, PipeListener&, const CancelSignal&) {
             uint8_t byte = 0;
             return c.stream->read_exact(&byte, 1, -1) == PipeStream::Status::stopped;
         }},
        {"write to a client that does not read",
         [](Connected& c, PipeListener&, const CancelSignal&) {
             // 16 MiB that nobody reads, so write_all has to wait, and it must return false once
             // the stop ends that wait.
             const std::vector<uint8_t> lots(16 * 1024 * 1024, 0x5A);
             return !c.stream->write_all(lots.data(), lots.size());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh signal, connection and idle listener, so a signal raised in one
        // case does not reach the next.
        CancelSignal stop;
        Connected connected("stop", &stop);
        ASSERT_TRUE(connected.ok());
        PipeListener idle;
        std::string error;
        ASSERT_TRUE(idle.listen(unique_pipe_name("idle"), error)) << error;
        // Raised before the wait: it stays raised, and no wait may miss it.
        stop.raise();
        // Every wait here has no time limit, so a wait that missed the raised signal would hang
        // the test instead of failing it.
        EXPECT_TRUE(c.stopped(connected, idle, stop));
    }
}

TEST(PlatformPipeServer, RefusesANameThatIsServedAlready) {
    PipeListener first;
    std::string error;
    ASSERT_TRUE(first.listen(unique_pipe_name("taken"), error)) << error;
    PipeListener second;
    // A second listener on a name that is already served fails, and sets `error`.
    EXPECT_FALSE(second.listen(first.name(), error));
    EXPECT_NE(error.find("already being served"), std::string::npos) << error;

    // The first one still serves.
    CancelSignal cancel;
    HostedPipe client(cancel);
    ASSERT_EQ(client.open(first.name()), PipeOpen::opened);
    EXPECT_TRUE(first.accept(kGenerousMs) != nullptr);
}

}  // namespace
}  // namespace zeq::platform
