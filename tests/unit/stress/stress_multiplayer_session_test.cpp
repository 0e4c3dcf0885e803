// close() against the connect worker at random moments: before the worker
// has started, while a step blocks, after it handed its result over but
// before the owner polled, and after `connected` was reported. Whatever the
// moment, close() returns promptly and the next poll reports exactly one
// connection_failed: "Connection closed" for a worker the close stopped, or
// the failed roster check of a worker that had succeeded and whose
// transports the close destroyed -- and nothing at all when the owner had
// already seen `connected`.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "multiplayer_test_support.h"
#include "network_test_server.h"

namespace zeq::network::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = Event::Kind;

constexpr auto kPromptClose = std::chrono::seconds(3);

// Polls the session until a random moment within `window_us` has come; a
// `connected` report on the way is counted.
bool poll_until_random_moment(MultiplayerSession& session, EventRecorder& recorder, std::mt19937& random,
                              unsigned window_us) {
    const auto until = Clock::now() + std::chrono::microseconds(random() % window_us);
    const bool poll_at_all = random() % 2 == 0;
    bool connected = false;
    do {
        if (poll_at_all) {
            session.poll();
            for (const Event& event : recorder.take()) {
                EXPECT_EQ(event.kind, Kind::connected) << describe(event);
                connected = connected || event.kind == Kind::connected;
            }
        } else {
            std::this_thread::yield();
        }
    } while (Clock::now() < until);
    return connected;
}

bool poll_until_connected(MultiplayerSession& session, EventRecorder& recorder) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < deadline) {
        session.poll();
        for (const Event& event : recorder.take()) {
            EXPECT_EQ(event.kind, Kind::connected) << describe(event);
            if (event.kind == Kind::connected) {
                return true;
            }
        }
        std::this_thread::yield();
    }
    ADD_FAILURE() << "never connected";
    return false;
}

// Closes, then checks what the next polls report.
void close_and_check(MultiplayerSession& session, EventRecorder& recorder, bool connected_seen) {
    const auto started = Clock::now();
    session.close();
    ASSERT_LT(Clock::now() - started, kPromptClose) << "close() waited for the worker";
    EXPECT_EQ(session.connection_status(), 0);
    EXPECT_TRUE(recorder.events.empty()) << "close() itself reports nothing";

    session.poll();
    const std::vector<Event> events = recorder.take();
    if (connected_seen) {
        EXPECT_TRUE(events.empty()) << "after connected, close() is final: " << describe(events.front());
    } else {
        ASSERT_EQ(events.size(), 1u) << (events.empty() ? std::string("no report") : describe(events.front()));
        EXPECT_EQ(events[0].kind, Kind::connection_failed) << describe(events[0]);
        EXPECT_TRUE(events[0].message == "Connection closed" ||
                    events[0].message == "Data-plane player slot metadata is invalid")
            << describe(events[0]);
    }
    session.poll();
    EXPECT_TRUE(recorder.take().empty()) << "a closed session stays quiet";
    EXPECT_EQ(session.connection_status(), 0);
}

class MultiplayerCloseStress : public MultiplayerSessionTest {
protected:
    void set_blocking(TransportScript& script, bool block) {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.block_connect = block;
    }
    void set_blocking(HostedScript& script, bool block) {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.block_connect = block;
    }
};

TEST_F(MultiplayerCloseStress, CloseAtRandomMomentsOfAConnect) {
    hosted->descriptor = hosted_descriptor();
    std::mt19937 random(99u);
    int connected_rounds = 0;
    int closed_rounds = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // One round in four blocks a step until the close cancels it.
        const unsigned blocked = round % 8 == 0 ? 12 : random() % 12;
        set_blocking(*tcp, blocked == 0);
        set_blocking(*udp, blocked == 1);
        set_blocking(*hosted, blocked == 2);
        const bool hosted_mode = random() % 2 == 0;

        const MultiplayerResult started =
            hosted_mode ? session().connect_from_bootstrap({"ticket-1", "https://bootstrap.example.test", "secret-1"})
                        : session().connect_from_test_context(descriptor_json(), "me");
        ASSERT_EQ(started, MultiplayerResult::ok);
        // Every eighth round waits for the connection; the others close at a
        // random moment of it.
        const bool connected = round % 8 == 0 ? poll_until_connected(session(), recorder)
                                              : poll_until_random_moment(session(), recorder, random, 400);
        (connected ? connected_rounds : closed_rounds) += 1;
        close_and_check(session(), recorder, connected);
        if (HasFatalFailure() || HasFailure()) {
            break;
        }
    }
    // Both outcomes came up.
    EXPECT_GT(connected_rounds, 0);
    EXPECT_GT(closed_rounds, 0);
}

// The same over real sockets: a loopback server that answers the TCP
// handshake and the UDP hello on every connection.
class LoopbackDataPlane {
public:
    LoopbackDataPlane() : thread_([this] { run(); }) {}
    ~LoopbackDataPlane() {
        done_ = true;
        thread_.join();
    }

    bool ready() const { return tcp_.listening() && udp_.bound(); }
    std::string descriptor() const {
        return descriptor_json(tcp_.endpoint().port, 65536, udp_.endpoint().port, 1200, "127.0.0.1");
    }

private:
    void run() {
        while (!done_) {
            if (!tcp_.accept(20)) {
                continue;
            }
            test::Bytes request;
            if (!tcp_.read_frame(request, 500) || !tcp_.send_frame(test::bytes_of(test::standard_tcp_ack()))) {
                continue;
            }
            // Answer each hello of this connection until it goes quiet.
            test::Bytes hello;
            while (!done_ && udp_.receive(hello, 30)) {
                udp_.reply(test::udp_ack("stress-session", 1200));
            }
        }
        tcp_.close_client();
    }

    test::TcpTestServer tcp_;
    test::UdpTestServer udp_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(MultiplayerCloseSocketStress, CloseAtRandomMomentsOfALoopbackConnect) {
    LoopbackDataPlane server;
    ASSERT_TRUE(server.ready());
    EventRecorder recorder;
    MultiplayerSession session(recorder);  // every part the real one
    std::mt19937 random(5u);
    int connected_rounds = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(session.connect_from_test_context(server.descriptor(), "me"), MultiplayerResult::ok);
        // Every fourth round waits for the connection; the others close at a
        // random moment of it.
        const bool connected = round % 4 == 0 ? poll_until_connected(session, recorder)
                                              : poll_until_random_moment(session, recorder, random, 20000);
        connected_rounds += connected ? 1 : 0;
        close_and_check(session, recorder, connected);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_GT(connected_rounds, 0) << "no round got as far as connected";
}

}  // namespace
}  // namespace zeq::network::testing
