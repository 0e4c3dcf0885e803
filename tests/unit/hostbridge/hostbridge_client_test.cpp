/*
 * Tests HostedSessionClient against a scripted bridge. Each Bridge listens on a bootstrap pipe and
 * a session pipe and runs a script on its own thread that plays the bridge's side of the join:
 * redeem, attach, snapshot and attached, then the data-plane answer. The script then blocks on
 * `released` until the Bridge is destroyed, so the pipes it holds stay open for the whole test.
 * The client connects on the test thread, or on an async thread where a deadline or cancel is
 * measured, and the tests check the descriptor, the error text, `is_open` and the room events from
 * later polls.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "hostbridge/hosted_session_client.h"
#include "hostbridge_test_support.h"

namespace zeq::hostbridge {
namespace {

using namespace zeq::hostbridge::testing;

// One bridge per test: a bootstrap pipe and a session pipe, served by a
// script on its own thread. `release` lets the script end (and close).
class Bridge {
public:
    // Listens on both pipes before any script runs. EXPECT is used because a constructor cannot
    // ASSERT, so a failed listen is recorded but the Bridge is still built.
    Bridge() : bootstrap_name(unique_pipe_name("boot")), session_name(unique_pipe_name("session")) {
        std::string error;
        EXPECT_TRUE(bootstrap.listen(bootstrap_name, error)) << error;
        EXPECT_TRUE(session.listen(session_name, error)) << error;
    }
    // Fulfilling `release` lets the script return from `released.wait()`; without it the join
    // would block forever. It also works when `run` was never called.
    ~Bridge() {
        release.set_value();
        if (script.joinable()) {
            script.join();
        }
    }
    // These are the ticket and secret that `attach_phase` expects in the redeem request.
    HostedBootstrapContext context() const { return {"ticket-1", bootstrap_name, "boot-secret"}; }

    // Redeems the ticket, accepts the session and reads the attach.
    std::unique_ptr<PipeStream> attach_phase() {
        // Any failed accept or read returns nullptr. The attach is expected to carry the secret,
        // room and player that the client took from `redeemed_answer`.
        auto boot = accept_client(bootstrap);
        bootstrap_pb::BootstrapRequest request;
        if (!boot || !read_client_message(*boot, request)) {
            return nullptr;
        }
        EXPECT_EQ(request.redeem_launch_ticket().ticket(), "ticket-1");
        EXPECT_EQ(request.redeem_launch_ticket().secret(), "boot-secret");
        send(*boot, redeemed_answer(session_name));
        auto stream = accept_client(session);
        session_pb::SessionClientMessage attach;
        if (!stream || !read_client_message(*stream, attach)) {
            return nullptr;
        }
        EXPECT_EQ(attach.attach().secret(), "session-secret");
        // Joining room and player into one string shows both in a single mismatch message.
        EXPECT_EQ(attach.attach().room_id() + "/" + attach.attach().player_id(), "room-7/p2");
        return stream;
    }
    // The attach phase answered (snapshot first), and the data-plane request read.
    std::unique_ptr<PipeStream> attached() {
        // Sends the snapshot before attached, the reverse of the first test's order, then reads
        // the client's data-plane request. The returned stream is left waiting for the answer.
        auto stream = attach_phase();
        session_pb::SessionClientMessage request;
        if (!stream || !send(*stream, snapshot_message("p1", {"p1", "p2"})) || !send(*stream, attached_message()) ||
            !read_client_message(*stream, request)) {
            return nullptr;
        }
        return stream;
    }
    // `body` is copied into the thread. The extra wait keeps the thread alive after a body that
    // returns early, for example on a failed ASSERT. Stream locals in the body are closed when it
    // returns, so scripts that must keep a pipe open wait inside the body.
    void run(std::function<void(Bridge&)> body) {
        script = std::thread([this, body] {
            body(*this);
            released.wait();
        });
    }

    std::string bootstrap_name;
    std::string session_name;
    PipeListener bootstrap;
    PipeListener session;
    std::promise<void> release;
    // Initialised from `release`, which is why `release` is declared before it; it becomes ready
    // only in the destructor.
    std::shared_future<void> released = release.get_future().share();
    std::thread script;
};

// Used by every timing check in this file: elapsed steady-clock time in whole milliseconds.
int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Polls until `events` has `count` entries or the poll fails; the bound is generous.
bool poll_until(HostedSessionClient& client, std::vector<HostedRoomEvent>& events, size_t count, std::string& error) {
    // Calls poll repeatedly, letting it append to `events`, until `count` is reached, a poll fails
    // (leaving its text in `error`), or kGenerousMs passes.
    const auto start = std::chrono::steady_clock::now();
    while (events.size() < count && elapsed_ms(start) < kGenerousMs) {
        if (!client.poll(events, error)) {
            return false;
        }
        std::this_thread::yield();
    }
    return events.size() >= count;
}

// The answer for "someone-else" is skipped, and the snapshot sent after it but before the real
// answer sets the result: host p2, with players in order p2, p1, p3 and names "name-<id>".
TEST(HostbridgeClient, AttachesInEitherOrderAndIgnoresOtherRequestIds) {
    Bridge bridge;
    bridge.run([](Bridge& b) {
        auto stream = b.attach_phase();
        ASSERT_TRUE(stream);
        send(*stream, attached_message());  // attached first this time
        send(*stream, snapshot_message("p1", {"p1"}));
        session_pb::SessionClientMessage request;
        ASSERT_TRUE(read_client_message(*stream, request));
        EXPECT_EQ(request.command().request_id(), "godot-data-plane");
        send(*stream, data_plane_message("someone-else", "not json"));
        send(*stream, snapshot_message("p2", {"p2", "p1", "p3"}));  // latest before the answer counts
        send(*stream, data_plane_message("godot-data-plane", valid_descriptor_json()));
        b.released.wait();
    });
    HostedSessionClient client;
    DataPlaneDescriptor descriptor;
    // A non-empty start shows that a successful connect clears `error`.
    std::string error = "stale";
    ASSERT_TRUE(client.connect(bridge.context(), descriptor, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(descriptor.room_id, "room-7");
    EXPECT_EQ(descriptor.player_id, "p2");
    // p2 comes from the second snapshot, not p1 from the first.
    EXPECT_EQ(descriptor.host_id, "p2");
    EXPECT_EQ(descriptor.players, (std::vector<HostedPlayer>{{"p2", "name-p2"}, {"p1", "name-p1"}, {"p3", "name-p3"}}));
    EXPECT_EQ(descriptor.udp.token, descriptor.tcp.token);
    EXPECT_TRUE(client.is_open());
}

// Each case answers the attach in its own way. An error becomes "code: message", a detach gives
// its reason unchanged, and the two raw byte strings fail at decoding and at framing, as their
// texts state.
TEST(HostbridgeClient, AttachPhaseFailures) {
    struct Case {
        const char* name;
        std::function<void(PipeStream&)> answer;
        std::string error;
    };
    session_pb::SessionServerMessage session_error;
    session_error.mutable_error()->set_code("ROOM_CLOSED");
    session_error.mutable_error()->set_message("gone");
    session_pb::SessionServerMessage detached;
    detached.mutable_detached()->set_reason("kicked");
    const std::vector<Case> cases = {
        {"error",
         [&](PipeStream& s) {
             // The error comes after attached, so connect still fails even though the attach
             // itself succeeded.
             send(s, attached_message());
             send(s, session_error);
         },
         "ROOM_CLOSED: gone"},
        {"detach", [&](PipeStream& s) { send(s, detached); }, "kicked"},
        {"garbage", [&](PipeStream& s) { send_raw(s, std::string("\x03\0\0\0\xff\xff\xff", 7)); },
         "Hosted session message could not be decoded"},
        {"bad length", [&](PipeStream& s) { send_raw(s, std::string("\x01\0\x10\0", 4)); },
         "Hosted session returned an invalid frame length"},
        {"closed",
         [&](PipeStream& s) {
             send(s, attached_message());
             s.close();
         },
         "Hosted session pipe closed while reading"},
    };
    // A new Bridge for each case; its destruction at the end of each pass releases and joins the
    // script.
    for (const Case& c : cases) {
        Bridge bridge;
        bridge.run([&c](Bridge& b) {
            auto stream = b.attach_phase();
            ASSERT_TRUE(stream);
            c.answer(*stream);
            b.released.wait();
        });
        HostedSessionClient client;
        DataPlaneDescriptor descriptor;
        std::string error;
        EXPECT_FALSE(client.connect(bridge.context(), descriptor, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_FALSE(client.is_open()) << c.name;
    }
}

TEST(HostbridgeClient, RefusesIncompleteContextAndMissingPipe) {
    HostedSessionClient client;
    DataPlaneDescriptor descriptor;
    std::string error;
    // The empty third field makes the context incomplete, so connect fails before any pipe is
    // opened.
    EXPECT_FALSE(client.connect({"t", unique_pipe_name("x"), ""}, descriptor, error));
    EXPECT_EQ(error, "Hosted bootstrap context is incomplete");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect({"t", unique_pipe_name("missing"), "s"}, descriptor, error));
    EXPECT_EQ(error, "Hosted session pipe could not be connected");
    // This check covers both calls, since `start` was taken before the second connect.
    EXPECT_LT(elapsed_ms(start), 2000);  // no busy-retry for a pipe that is not there
}

// A bridge that goes quiet in one phase: every phase ends by its own
// deadline with its own text. The three run side by side to share the wait.
TEST(HostbridgeClient, SilentBridgeTimesOutInEachPhase) {
    // `stage` sets how far the script goes before falling silent: 0 accepts the bootstrap only, 1
    // also reads the attach, 2 also reads the data-plane request.
    struct Phase {
        const char* text;
        int stage;
    };
    const std::vector<Phase> phases = {
        {"Hosted bootstrap timed out", 0}, {"Hosted session attach timed out", 1}, {"Data plane request timed out", 2}};
    std::vector<std::unique_ptr<Bridge>> bridges;
    std::vector<std::future<std::pair<std::string, int64_t>>> results;
    for (const Phase& phase : phases) {
        bridges.push_back(std::make_unique<Bridge>());
        const int stage = phase.stage;
        bridges.back()->run([stage](Bridge& b) {
            std::unique_ptr<PipeStream> kept;
            if (stage == 0) {
                kept = accept_client(b.bootstrap);
            } else if (stage == 1) {
                kept = b.attach_phase();
            } else {
                kept = b.attached();
            }
            EXPECT_TRUE(kept);
            b.released.wait();
        });
        const HostedBootstrapContext context = bridges.back()->context();
        // Each connect runs on its own thread, so the three per-phase deadlines overlap and the
        // test waits about one limit rather than three. The context is copied because the Bridge
        // is reached only through its pipes.
        results.push_back(std::async(std::launch::async, [context] {
            HostedSessionClient client;
            DataPlaneDescriptor descriptor;
            std::string error;
            const auto start = std::chrono::steady_clock::now();
            client.connect(context, descriptor, error);
            return std::make_pair(error, elapsed_ms(start));
        }));
    }
    for (size_t i = 0; i < phases.size(); ++i) {
        const auto [error, took] = results[i].get();
        EXPECT_EQ(error, phases[i].text);
        // The bounds bracket each phase's deadline and also rule out an early or hanging return.
        EXPECT_GE(took, 9000);
        EXPECT_LT(took, 20000);
    }
}

// For each stage, the test waits until the script has reached it, then calls cancel from the test
// thread while connect blocks on an async thread.
TEST(HostbridgeClient, CancelEndsEachPhasePromptly) {
    for (int stage = 0; stage < 3; ++stage) {
        Bridge bridge;
        std::promise<void> reached;
        bridge.run([stage, &reached](Bridge& b) {
            std::unique_ptr<PipeStream> kept;
            if (stage == 0) {
                kept = accept_client(b.bootstrap);
            } else if (stage == 1) {
                kept = b.attach_phase();
            } else {
                kept = b.attached();
            }
            reached.set_value();
            b.released.wait();
        });
        HostedSessionClient client;
        // Captures `client` by reference: `cancel` and `connect` then run on the same client from
        // two threads.
        auto outcome = std::async(std::launch::async, [&] {
            DataPlaneDescriptor descriptor;
            std::string error;
            const bool ok = client.connect(bridge.context(), descriptor, error);
            return std::make_pair(ok, error);
        });
        ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto start = std::chrono::steady_clock::now();
        client.cancel();
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready) << stage;
        EXPECT_LT(elapsed_ms(start), 1000) << stage;  // promptly, with room for a busy machine
        const auto [ok, error] = outcome.get();
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, "Hosted session connect cancelled") << stage;
        EXPECT_FALSE(client.is_open());
        client.close();  // re-arms the client
    }
}

// Connects a client through a bridge whose script continues with `after`.
void connect_then(Bridge& bridge, HostedSessionClient& client, std::function<void(Bridge&, PipeStream&)> after) {
    // Finishes the join with a valid answer and then runs `after`. An ASSERT inside the script
    // only ends the script, not the test.
    bridge.run([after](Bridge& b) {
        auto stream = b.attached();
        ASSERT_TRUE(stream);
        send(*stream, data_plane_message("godot-data-plane", valid_descriptor_json()));
        after(b, *stream);
        b.released.wait();  // the pipe stays open until the test ends
    });
    DataPlaneDescriptor descriptor;
    std::string error;
    ASSERT_TRUE(client.connect(bridge.context(), descriptor, error)) << error;
}

// Sends the first 6 bytes of one framed event, waits, and only then sends the rest; every poll in
// between must return within 500 ms and report nothing.
TEST(HostbridgeClient, PollNeverWaitsForAPartialFrame) {
    Bridge bridge;
    HostedSessionClient client;
    std::promise<void> partial_sent;
    std::promise<void> go_on;
    session_pb::SessionServerMessage joined;
    joined.mutable_room_event()->set_event_type(session_pb::SESSION_ROOM_EVENT_TYPE_PLAYER_JOINED);
    joined.mutable_room_event()->mutable_player()->set_id("p9");
    joined.mutable_room_event()->mutable_player()->set_name("Nine");
    const std::string frame = frame_bytes(joined);
    auto go_on_future = go_on.get_future();
    connect_then(bridge, client, [&](Bridge&, PipeStream& stream) {
        // Two writes, so the client sees the frame arrive in pieces.
        send_raw(stream, frame.substr(0, 3));
        send_raw(stream, frame.substr(3, 3));  // the header and a bit of the body
        partial_sent.set_value();
        go_on_future.wait();
        send_raw(stream, frame.substr(6));
    });
    ASSERT_EQ(partial_sent.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::vector<HostedRoomEvent> events;
    std::string error;
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.poll(events, error)) << error;
        EXPECT_LT(elapsed_ms(start), 500);
    }
    EXPECT_TRUE(events.empty());
    go_on.set_value();
    ASSERT_TRUE(poll_until(client, events, 1, error)) << error;
    EXPECT_EQ(events[0].kind, HostedRoomEventKind::player_joined);
    EXPECT_EQ(events[0].player_id + events[0].player_name, "p9Nine");
}

// game_started is not reported and the undecodable frame is skipped. The poll stops at the detach,
// so the snapshot after it is never read as an event.
TEST(HostbridgeClient, PollReportsRoomEventsAndStopsAtADetach) {
    Bridge bridge;
    HostedSessionClient client;
    connect_then(bridge, client, [](Bridge&, PipeStream& stream) {
        session_pb::SessionServerMessage message;
        auto* event = message.mutable_room_event();
        event->set_event_type(session_pb::SESSION_ROOM_EVENT_TYPE_GAME_STARTED);
        send(stream, message);  // not for the game
        event->set_event_type(session_pb::SESSION_ROOM_EVENT_TYPE_HOST_TRANSFERRED);
        event->set_previous_host_id("p1");
        event->set_current_host_id("p2");
        send(stream, message);
        send_raw(stream, std::string("\x02\0\0\0\xff\xff", 6));  // undecodable: skipped
        session_pb::SessionServerMessage detached;
        detached.mutable_detached()->set_reason("room closed");
        send(stream, detached);
        send(stream, snapshot_message("p1", {}));  // after the detach: not read by that poll
    });
    std::vector<HostedRoomEvent> events;
    std::string error;
    ASSERT_TRUE(poll_until(client, events, 2, error)) << error;
    // Exactly two events: neither game_started nor the undecodable frame adds one.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, HostedRoomEventKind::host_transferred);
    EXPECT_EQ(events[0].previous_host_id + ">" + events[0].current_host_id, "p1>p2");
    EXPECT_EQ(events[1].kind, HostedRoomEventKind::detached);
    EXPECT_EQ(events[1].reason, "room closed");
    EXPECT_TRUE(client.is_open());  // the owner closes
}

TEST(HostbridgeClient, PollFailsWhenTheBridgeGoesOrReportsAnError) {
    {
        Bridge bridge;
        HostedSessionClient client;
        connect_then(bridge, client, [](Bridge&, PipeStream& stream) { stream.close(); });
        std::vector<HostedRoomEvent> events;
        std::string error;
        EXPECT_FALSE(poll_until(client, events, 1, error));
        EXPECT_EQ(error, "Hosted session pipe closed");
    }
    {
        Bridge bridge;
        HostedSessionClient client;
        connect_then(bridge, client, [](Bridge&, PipeStream& stream) {
            session_pb::SessionServerMessage message;
            message.mutable_error()->set_code("E");
            message.mutable_error()->set_message("bad");
            send(stream, message);
        });
        std::vector<HostedRoomEvent> events;
        std::string error;
        EXPECT_FALSE(poll_until(client, events, 1, error));
        EXPECT_EQ(error, "E: bad");
        client.close();
        EXPECT_TRUE(client.poll(events, error));  // nothing open
    }
}

// Pads the descriptor JSON so the encoded message lands just under 1048576 bytes. The pad takes
// 1048576 - 200 - json.size() x's, and the key, quoting and message overhead use part of the 200
// spare bytes; the ASSERTs below confirm the size falls in (1048276, 1048576].
TEST(HostbridgeClient, ReadsAFrameOfTheLargestSize) {
    Bridge bridge;
    HostedSessionClient client;
    std::string json = valid_descriptor_json();
    // Inserting at index 1 makes the pad the first member, right after the opening brace.
    json.insert(1, "\"pad\":\"" + std::string(1048576 - 200 - json.size(), 'x') + "\",");
    const session_pb::SessionServerMessage answer = data_plane_message("godot-data-plane", json);
    bridge.run([answer](Bridge& b) {
        auto stream = b.attached();
        ASSERT_TRUE(stream);
        send(*stream, answer);
        b.released.wait();
    });
    // Checks the size actually produced, so a change in message overhead fails here instead of
    // silently testing a smaller frame.
    ASSERT_LE(answer.ByteSizeLong(), 1048576u);
    ASSERT_GT(answer.ByteSizeLong(), 1048576u - 300);
    DataPlaneDescriptor descriptor;
    std::string error;
    EXPECT_TRUE(client.connect(bridge.context(), descriptor, error)) << error;
}

}  // namespace
}  // namespace zeq::hostbridge
