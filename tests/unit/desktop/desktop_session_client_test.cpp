/*
 * Exercises DesktopSessionClient end to end against a scripted desktop on an in-memory pipe
 * network. The fixture passes a ProbePlatform into the client: it counts transports, launches and
 * handled frames, and can fail writes or park reads. It also builds an EventLog over the client's
 * events, and attach_session takes a session from listen to the attached event. Tests then script
 * the desktop side frame by frame and assert exact event sequences, retry counts and gaps, command
 * gating and completion, and what happens to pending commands across detach, failure and
 * disconnect. A last fixture checks the in-memory transport's wake behaviour, which the idle-wait
 * tests depend on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "desktop/desktop_session_client.h"
#include "support/scripted_desktop.h"

namespace zeq::desktop {
namespace {

using namespace std::chrono_literals;
using testing::attached_message;
using testing::describe;
using testing::EventLog;
using testing::kGenerous;
using testing::ProbePlatform;
using testing::ScriptedDesktop;
using Kind = DesktopSessionEventKind;
using State = DesktopConnectionState;
namespace pb = velto::desktop::sdk::session;

constexpr const char* kEndpoint = "zeq-test-desktop";

class SessionClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        network_ = MemoryPipeNetwork::create();
        // The fixture keeps a raw pointer to the platform for its counters and hooks while the
        // client takes ownership of it.
        auto platform = std::make_unique<ProbePlatform>(network_);
        platform_ = platform.get();
        // A launch that "succeeds" keeps retry waits at 500 ms and out of the events.
        platform_->set_launch_handler([](const DesktopSessionOptions&, SdkError&) { return true; });
        client_ = std::make_unique<DesktopSessionClient>(std::move(platform));
        // The log is built on the client reference, so TearDown resets it before the client.
        log_ = std::make_unique<EventLog>(*client_);
    }

    void TearDown() override {
        // Disconnecting first stops the worker while the log and client still exist; resetting the
        // log before the client keeps it from outliving what it observes.
        client_->disconnect();
        log_.reset();
        client_.reset();
    }

    // Valid defaults, which the refusal tests break one field at a time: a nonzero app id and an
    // executable path, with a 2000 ms attach timeout.
    static DesktopSessionOptions options() {
        DesktopSessionOptions o;
        o.app_id = 4242;
        o.executable_path = "/games/demo/demo";
        o.attach_timeout_ms = 2000;
        return o;
    }

    ScriptedDesktop accept() {
        // Waits up to kGenerous for the client to connect; on a miss the EXPECT fails but a
        // ScriptedDesktop is still built around whatever accept returned.
        auto end = network_->accept(kEndpoint, kGenerous);
        EXPECT_TRUE(end) << "the client never connected";
        return ScriptedDesktop(std::move(end));
    }

    // Starts a session and returns the desktop's end after a successful attach.
    ScriptedDesktop attach_session(DesktopSessionOptions o = options(), bool achievements = true) {
        // Listening comes before attach so the client's first connect finds the endpoint.
        network_->listen(kEndpoint);
        EXPECT_TRUE(client_->attach(std::move(o)));
        ScriptedDesktop desktop = accept();
        desktop.expect_attach_and_accept(achievements);
        EXPECT_TRUE(log_->wait_for_kind(Kind::attached)) << describe(log_->events());
        return desktop;
    }

    // Command type 1 with capability 0, which the gating test shows is never refused for a missing
    // capability; returns the request id, or an empty string when refused.
    std::string send_ping() { return client_->send_command(1, 0, "", "", {}); }

    std::shared_ptr<MemoryPipeNetwork> network_;
    ProbePlatform* platform_ = nullptr;
    std::unique_ptr<DesktopSessionClient> client_;
    std::unique_ptr<EventLog> log_;
};

// --- attach ----------------------------------------------------------------

TEST_F(SessionClientTest, NormalAttachEventsAndRequest) {
    network_->listen(kEndpoint);
    ASSERT_TRUE(client_->attach(options()));
    ScriptedDesktop desktop = accept();
    pb::DesktopSessionAttachRequest request = desktop.expect_attach_and_accept();
    EXPECT_EQ(request.protocol_version(), "1");
    EXPECT_EQ(request.app_id(), 4242u);
    EXPECT_EQ(request.executable_path(), "/games/demo/demo");
    // The desktop sees the SDK, engine and protocol fields that the client fills in itself, none
    // of which come from options().
    EXPECT_EQ(request.process_id(), 4321u) << "process id 0 is filled from the platform";
    EXPECT_EQ(request.sdk_version(), "0.1.4");
    EXPECT_EQ(request.engine(), "godot");
    EXPECT_EQ(request.engine_version(), "3.6.2");

    ASSERT_TRUE(log_->wait_for_kind(Kind::attached));
    const auto& events = log_->events();
    // Exactly three state changes and then the attached event: connecting (1), attaching (2),
    // attached (3).
    ASSERT_EQ(events.size(), 4u) << describe(events);
    EXPECT_EQ(events[0].state, 1);
    EXPECT_EQ(events[0].reason, "desktop-session-connecting");
    EXPECT_EQ(events[1].state, 2);
    EXPECT_EQ(events[1].reason, "desktop-session-attaching");
    EXPECT_EQ(events[2].state, 3);
    EXPECT_EQ(events[2].reason, "desktop-session-attached");
    EXPECT_EQ(events[3].kind, Kind::attached);
    EXPECT_EQ(events[3].session.user_id, "user-7");
    EXPECT_TRUE(client_->is_attached());
    EXPECT_EQ(client_->current_session().desktop_session_id, "session-1");
    // Capability 1 is granted by the default attach reply, 2 is absent, and 0 counts as supported
    // without being granted.
    EXPECT_TRUE(client_->supports_capability(1));
    EXPECT_FALSE(client_->supports_capability(2));
    EXPECT_TRUE(client_->supports_capability(0));
}

TEST_F(SessionClientTest, RefusedAttachQueuesOneErrorAndStartsNothing) {
    DesktopSessionOptions o = options();
    o.app_id = 0;
    EXPECT_FALSE(client_->attach(o));
    // attach refuses synchronously; poll pulls the queued error into the log.
    log_->poll();
    ASSERT_EQ(log_->events().size(), 1u) << describe(log_->events());
    EXPECT_EQ(log_->events()[0].error.code, "APP_ID_REQUIRED");
    EXPECT_EQ(log_->events()[0].error.category, "validation");
    EXPECT_FALSE(log_->events()[0].error.retryable);
    // State stays 0 and no transport is made, so the refusal happens before any worker starts.
    EXPECT_EQ(client_->connection_state(), 0);
    EXPECT_EQ(platform_->transports_created(), 0);

    // A client without a platform refuses as well, but with a retryable runtime error rather than
    // a validation one.
    DesktopSessionClient without_platform(nullptr);
    EXPECT_FALSE(without_platform.attach(options()));
    // This client has no EventLog, so its queue is drained directly.
    auto events = without_platform.drain_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error.code, "UNSUPPORTED_PLATFORM");
    EXPECT_EQ(events[0].error.message, "No desktop transport is available for this platform");
    EXPECT_EQ(events[0].error.category, "runtime");
    EXPECT_TRUE(events[0].error.retryable);
}

TEST_F(SessionClientTest, DisconnectWithoutWorkerIsSilent) {
    // With no worker running, disconnect emits neither the disconnect-requested nor the
    // disconnected state event.
    client_->disconnect();
    EXPECT_TRUE(client_->drain_events().empty());
    EXPECT_EQ(client_->connection_state(), 0);
}

TEST_F(SessionClientTest, NoTransportEndsWorkerSilently) {
    // attach still succeeds; the missing transport is found on the worker, which reports it as an
    // error event.
    platform_->set_transports_available(false);
    ASSERT_TRUE(client_->attach(options()));
    ASSERT_TRUE(log_->wait_for_kind(Kind::error));
    ASSERT_TRUE(testing::wait_for_connection_state(*client_, State::disconnected));
    const auto errors = log_->of_kind(Kind::error);
    EXPECT_EQ(errors[0].error.code, "UNSUPPORTED_PLATFORM");
    EXPECT_EQ(errors[0].error.message, "Desktop transport is not implemented for this platform");
    log_->poll();
    // Not even the connecting state is reported, so this failure comes before the first state
    // change.
    EXPECT_EQ(log_->of_kind(Kind::state_changed).size(), 0u) << describe(log_->events());
}

TEST_F(SessionClientTest, IncompatibleProtocolGivesUpWithoutRetry) {
    struct Case {
        std::string version;
        std::string message;
    } cases[] = {
        {"1.0", "SDK and desktop protocol versions are incompatible"},
        {"2", "SDK and desktop protocol versions are incompatible"},
        {"", "Desktop does not report a compatible protocol version"},
    };
    // One listen serves every case; each iteration accepts a fresh connection from a new attach.
    network_->listen(kEndpoint);
    for (const auto& c : cases) {
        // Clearing per case keeps back() and the retry_wait count scoped to this attach.
        log_->clear();
        const int transports_before = platform_->transports_created();
        ASSERT_TRUE(client_->attach(options()));
        ScriptedDesktop desktop = accept();
        pb::DesktopSessionClientMessage request;
        ASSERT_TRUE(desktop.read(request));
        // The client sends protocol version "1" (see the first test); the desktop answers with the
        // case's version, and an empty one gets its own message.
        desktop.send(attached_message(true, c.version));

        ASSERT_TRUE(log_->wait_for_kind(Kind::error)) << c.version;
        ASSERT_TRUE(testing::wait_for_connection_state(*client_, State::disconnected));
        log_->poll();
        const auto error = log_->of_kind(Kind::error).at(0).error;
        EXPECT_EQ(error.code, "DESKTOP_PROTOCOL_INCOMPATIBLE");
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.category, "validation");
        EXPECT_FALSE(error.retryable);
        // The error records an open channel and a received attach reply, which places the failure
        // at the version check.
        EXPECT_EQ(error.channel_state, "channel-open");
        EXPECT_EQ(error.attach_state, "attach-ok");
        // connecting, attaching, then the worker ends without a state event
        EXPECT_EQ(log_->count_state(State::retry_wait), 0) << describe(log_->events());
        EXPECT_EQ(log_->events().back().kind, Kind::error) << describe(log_->events());
        // One new transport per case shows no retry was made.
        EXPECT_EQ(platform_->transports_created(), transports_before + 1);
        EXPECT_FALSE(client_->is_attached());
        EXPECT_TRUE(client_->current_session().desktop_session_id.empty());
    }
}

TEST_F(SessionClientTest, SecondAttachEndsTheFirstWorkerFirst) {
    ScriptedDesktop first = attach_session();
    log_->clear();
    ASSERT_TRUE(client_->attach(options()));
    ScriptedDesktop second = accept();
    second.expect_attach_and_accept();
    ASSERT_TRUE(log_->wait_for_kind(Kind::attached));
    const auto& e = log_->events();
    ASSERT_GE(e.size(), 3u);
    // Attaching while attached ends the first worker: disconnect-requested (5) and disconnected
    // (0) come before the new worker's connecting (1).
    EXPECT_EQ(e[0].state, 5);
    EXPECT_EQ(e[0].reason, "disconnect-requested");
    EXPECT_EQ(e[1].state, 0);
    EXPECT_EQ(e[1].reason, "disconnected");
    EXPECT_EQ(e[2].state, 1) << describe(e);
}

TEST_F(SessionClientTest, AttachPhaseFailuresRetryOrGiveUp) {
    network_->listen(kEndpoint);
    DesktopSessionOptions o = options();
    // A 300 ms attach timeout keeps the silent case short; all five scripted desktops below are
    // met by the same worker retrying.
    o.attach_timeout_ms = 300;
    ASSERT_TRUE(client_->attach(o));

    // 1: silence until the attach deadline
    ScriptedDesktop silent = accept();
    // Nothing is read or sent on this pipe, so only the attach deadline ends the attempt.
    ASSERT_TRUE(log_->wait_for_kind(Kind::error));
    EXPECT_EQ(log_->of_kind(Kind::error).back().error.message, "Desktop session attach timed out");
    EXPECT_EQ(log_->of_kind(Kind::error).back().error.code, "DESKTOP_SESSION_REQUIRED");

    // 2: the pipe closes during attach
    ScriptedDesktop closing = accept();
    pb::DesktopSessionClientMessage request;
    ASSERT_TRUE(closing.read(request));
    closing.close();
    ASSERT_TRUE(log_->wait_for_kind(Kind::error, 2));
    EXPECT_EQ(log_->of_kind(Kind::error).back().error.message, "Desktop session closed during attach");

    // 3: detached during attach: a detached event, then another attempt
    ScriptedDesktop detaching = accept();
    ASSERT_TRUE(detaching.read(request));
    pb::DesktopSessionServerMessage detached;
    detached.mutable_detached();
    detaching.send(detached);
    ASSERT_TRUE(log_->wait_for_kind(Kind::detached));
    EXPECT_EQ(log_->of_kind(Kind::detached).back().reason, "desktop-session-detached");

    // 4: a retryable desktop error: retry; 5: a non-retryable one: give up
    ScriptedDesktop busy = accept();
    ASSERT_TRUE(busy.read(request));
    pb::DesktopSessionServerMessage error;
    error.mutable_error()->set_code("DESKTOP_BUSY");
    // Only the code differs between this message and the one sent to refusing, yet one error is
    // retryable and the other is not.
    error.mutable_error()->set_category("channel");
    busy.send(error);
    ASSERT_TRUE(log_->wait_for_kind(Kind::error, 3));
    EXPECT_TRUE(log_->of_kind(Kind::error).back().error.retryable);

    ScriptedDesktop refusing = accept();
    ASSERT_TRUE(refusing.read(request));
    error.mutable_error()->set_code("UNAUTHORIZED");
    refusing.send(error);
    ASSERT_TRUE(log_->wait_for_kind(Kind::error, 4));
    ASSERT_TRUE(testing::wait_for_connection_state(*client_, State::disconnected));
    EXPECT_FALSE(log_->of_kind(Kind::error).back().error.retryable);
    // Five attempts, one per scripted desktop; four retry waits separate them, and the
    // non-retryable fifth ends the worker.
    EXPECT_EQ(platform_->transports_created(), 5);
    EXPECT_EQ(log_->count_state(State::retry_wait), 4) << describe(log_->events());
    EXPECT_EQ(platform_->launch_count(), 1) << "launched once, after the first failed attempt";
}

TEST_F(SessionClientTest, MissingExecutablePathEndsTheWorker) {
    network_->listen(kEndpoint);
    DesktopSessionOptions o = options();
    o.executable_path.clear();
    ASSERT_TRUE(client_->attach(o));
    // A transport is created and the pipe accepted before the error, so the path is checked after
    // connecting.
    ScriptedDesktop desktop = accept();
    ASSERT_TRUE(log_->wait_for_kind(Kind::error));
    ASSERT_TRUE(testing::wait_for_connection_state(*client_, State::disconnected));
    EXPECT_EQ(log_->of_kind(Kind::error)[0].error.code, "EXECUTABLE_PATH_REQUIRED");
    EXPECT_EQ(platform_->transports_created(), 1);
}

// --- the running session -----------------------------------------------------

TEST_F(SessionClientTest, DetachWithEmptyReasonFailsPendingThenReconnects) {
    ScriptedDesktop desktop = attach_session();
    const std::string id = send_ping();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(desktop.expect_command().request_id(), id);

    log_->clear();
    pb::DesktopSessionServerMessage detached;
    detached.mutable_detached();
    desktop.send(detached);
    // The reconnect after a detach goes through retry_wait, so waiting for that state means the
    // detach has been handled.
    ASSERT_TRUE(log_->wait_for_state(State::retry_wait));
    const auto& e = log_->events();
    ASSERT_GE(e.size(), 3u) << describe(e);
    EXPECT_EQ(e[0].kind, Kind::detached);
    EXPECT_EQ(e[0].reason, "desktop-session-detached");
    // The pending ping fails right after the detached event, carrying the detach reason as its
    // message.
    EXPECT_EQ(e[1].kind, Kind::command_completed);
    EXPECT_EQ(e[1].result.request_id, id);
    EXPECT_FALSE(e[1].result.success);
    EXPECT_EQ(e[1].result.code, "DESKTOP_SESSION_REQUIRED");
    EXPECT_EQ(e[1].result.message, "desktop-session-detached");
    EXPECT_FALSE(client_->is_attached());
    EXPECT_EQ(client_->current_session().user_id, "user-7") << "the snapshot outlives the session";
    // Capabilities are also answered from the kept snapshot.
    EXPECT_TRUE(client_->supports_capability(1));
    EXPECT_TRUE(send_ping().empty()) << "commands need state 3";

    // The worker reconnects on its own; no new attach call is made.
    ScriptedDesktop again = accept();
    again.expect_attach_and_accept();
    ASSERT_TRUE(log_->wait_for_kind(Kind::attached));
}

TEST_F(SessionClientTest, NonRetryableDesktopErrorEndsTheWorker) {
    ScriptedDesktop desktop = attach_session();
    const std::string id = send_ping();
    desktop.expect_command();
    log_->clear();
    pb::DesktopSessionServerMessage error;
    error.mutable_error()->set_code("APP_ID_MISMATCH");
    error.mutable_error()->set_message("wrong app");
    error.mutable_error()->set_category("channel");
    desktop.send(error);
    ASSERT_TRUE(log_->wait_for_kind(Kind::command_completed));
    ASSERT_TRUE(testing::wait_for_connection_state(*client_, State::disconnected));
    log_->poll();
    const auto& e = log_->events();
    // Only the error and the failed ping: the ping's result carries the desktop's code and
    // message, and the worker's end adds no state event.
    ASSERT_EQ(e.size(), 2u) << describe(e);
    EXPECT_EQ(e[0].kind, Kind::error);
    EXPECT_FALSE(e[0].error.retryable);
    EXPECT_EQ(e[1].result.request_id, id);
    EXPECT_EQ(e[1].result.code, "APP_ID_MISMATCH");
    EXPECT_EQ(e[1].result.message, "wrong app");
    EXPECT_TRUE(client_->current_session().user_id.empty()) << "the worker's exit empties the snapshot";
}

TEST_F(SessionClientTest, BrokenPipeKeepsPendingCommandsForTheNextSession) {
    ScriptedDesktop desktop = attach_session();
    const std::string id = send_ping();
    desktop.expect_command();
    log_->clear();
    // Closing the pipe, unlike a detached message, leaves the pending ping outstanding.
    desktop.close();

    ScriptedDesktop again = accept();
    again.expect_attach_and_accept();
    ASSERT_TRUE(log_->wait_for_kind(Kind::attached));
    EXPECT_EQ(log_->of_kind(Kind::detached).at(0).reason, "desktop-session-closed");
    // A closed pipe is reported only as a detached event: no error and no failed command.
    EXPECT_TRUE(log_->of_kind(Kind::error).empty()) << describe(log_->events());
    EXPECT_TRUE(log_->of_kind(Kind::command_completed).empty());

    // The answer comes on the new session yet still completes the ping sent on the old one.
    again.send_result(id, true);
    ASSERT_TRUE(log_->wait_for_kind(Kind::command_completed));
    EXPECT_EQ(log_->of_kind(Kind::command_completed)[0].result.request_id, id);
    EXPECT_TRUE(log_->of_kind(Kind::command_completed)[0].result.success);
}

TEST_F(SessionClientTest, BadFramesEndTheSession) {
    ScriptedDesktop desktop = attach_session();
    log_->clear();
    desktop.send_raw({3, 0, 0, 0, 0xFF, 0xFF, 0xFF});  // a frame that does not parse
    // A payload that fails to parse ends the session and goes through a retry wait like a detach.
    ASSERT_TRUE(log_->wait_for_state(State::retry_wait));
    EXPECT_EQ(log_->of_kind(Kind::error).at(0).error.message, "Could not parse desktop session protobuf payload");

    ScriptedDesktop again = accept();
    again.expect_attach_and_accept();
    ASSERT_TRUE(log_->wait_for_kind(Kind::attached));
    log_->clear();
    again.send_raw({0, 0, 0, 0});  // a zero length is a framing error
    ASSERT_TRUE(log_->wait_for_state(State::retry_wait));
    const auto& e = log_->events();
    ASSERT_GE(e.size(), 3u);
    // A framing error reports the session as closed first and the error after it.
    EXPECT_EQ(e[0].kind, Kind::detached);
    EXPECT_EQ(e[0].reason, "desktop-session-closed");
    EXPECT_EQ(e[1].kind, Kind::error);
    EXPECT_EQ(e[1].error.message, "Desktop session frame length is invalid");
}

TEST_F(SessionClientTest, SessionMessagesWithoutStateChange) {
    ScriptedDesktop desktop = attach_session();
    log_->clear();
    pb::DesktopSessionServerMessage anti;
    anti.mutable_anti_addiction_changed()->set_anti_addiction_status_json("{\"s\":1}");
    anti.mutable_anti_addiction_changed()->set_anti_addiction_event_json("{\"e\":2}");
    desktop.send(anti);
    // A second attached message while attached replaces the snapshot without a state change or an
    // attached event.
    pb::DesktopSessionServerMessage reattached = attached_message(false, "7");
    reattached.mutable_attached()->set_user_id("user-8");
    desktop.send(reattached);
    desktop.send(anti);  // marks that the re-sent attached was handled
    ASSERT_TRUE(log_->wait_for_kind(Kind::anti_addiction_changed, 2));
    // Only the two anti-addiction events: the re-sent attached produced none.
    ASSERT_EQ(log_->events().size(), 2u) << describe(log_->events());
    EXPECT_EQ(log_->events()[0].anti_addiction_status_json, "{\"s\":1}");
    EXPECT_EQ(log_->events()[0].anti_addiction_event_json, "{\"e\":2}");
    EXPECT_EQ(client_->current_session().user_id, "user-8");
    EXPECT_EQ(client_->current_session().desktop_protocol_version, "7");
    EXPECT_TRUE(client_->is_attached());
    // The snapshot's capabilities follow the newest attached message, which no longer grants
    // capability 1.
    EXPECT_FALSE(client_->supports_capability(1));
}

TEST_F(SessionClientTest, EventQueueKeepsTheNewest512) {
    ScriptedDesktop desktop = attach_session();
    // 4 events so far were drained by attach_session; produce 600 more undrained.
    for (int i = 0; i < 600; ++i) {
        pb::DesktopSessionServerMessage anti;
        anti.mutable_anti_addiction_changed()->set_anti_addiction_status_json(std::to_string(i));
        desktop.send(anti);
    }
    // One frame from the attach plus the 600 sent here; waiting for the count ensures every event
    // is queued before draining.
    ASSERT_TRUE(platform_->wait_frames_handled(1 + 600));
    auto events = client_->drain_events();
    ASSERT_EQ(events.size(), 512u);
    for (size_t i = 0; i < events.size(); ++i) {
        // The queue keeps the newest 512 of 600 events and drops the oldest 88, so statuses run
        // from 88 to 599.
        ASSERT_EQ(events[i].anti_addiction_status_json, std::to_string(88 + i));
    }
}

// --- retries and launching ------------------------------------------------------

std::vector<int64_t> gaps_ms(const std::vector<std::chrono::steady_clock::time_point>& times) {
    // N timestamps give N-1 gaps, each the milliseconds between consecutive transport creations.
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < times.size(); ++i) {
        gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count());
    }
    return gaps;
}

TEST_F(SessionClientTest, LaunchOnceThenTenFastRetries) {
    DesktopSessionOptions o = options();
    o.attach_timeout_ms = 20;  // nobody listens: each connect times out quickly
    ASSERT_TRUE(client_->attach(o));
    // 12 attempts: the first, ten after 500 ms waits, one after a 2000 ms wait.
    ASSERT_TRUE(log_->wait_for([&](const auto&) { return platform_->creation_times().size() >= 13; }, 30s));
    client_->disconnect();
    const auto gaps = gaps_ms(platform_->creation_times());
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_GE(gaps[i], 500) << "wait " << i;
        // The 1500 ms bound leaves room for the 20 ms connect timeout and scheduling but stays
        // well under the 2000 ms slow wait.
        EXPECT_LT(gaps[i], 1500) << "wait " << i;
    }
    EXPECT_GE(gaps[10], 2000);
    EXPECT_GE(gaps[11], 2000);
    EXPECT_EQ(platform_->launch_count(), 1);
    // With no listener, the first error is the connect timeout rather than an attach error.
    EXPECT_EQ(log_->of_kind(Kind::error)[0].error.message, "Timed out connecting to the desktop session pipe");
}

TEST_F(SessionClientTest, FailedLaunchReportsAndWaitsLong) {
    DesktopSessionOptions o = options();
    o.attach_timeout_ms = 20;
    platform_->set_launch_handler(nullptr);  // launching fails with a message
    ASSERT_TRUE(client_->attach(o));
    ASSERT_TRUE(log_->wait_for([&](const auto&) { return platform_->creation_times().size() >= 2; }, 15s));
    client_->disconnect();
    log_->poll();
    // A failed launch skips the fast waits, so even the first gap is the 2000 ms slow wait.
    EXPECT_GE(gaps_ms(platform_->creation_times())[0], 2000);
    EXPECT_EQ(platform_->launch_count(), 1);
    bool launch_error_seen = false;
    for (const auto& event : log_->of_kind(Kind::error)) {
        // Connect timeouts are reported as errors too, so the launch error is searched for among
        // all of them.
        launch_error_seen |= event.error.message == "Desktop launch command could not be resolved";
    }
    EXPECT_TRUE(launch_error_seen) << describe(log_->events());
}

TEST_F(SessionClientTest, NoReconnectMeansOneAttemptAndNoLaunch) {
    DesktopSessionOptions o = options();
    o.attach_timeout_ms = 20;
    o.reconnect_automatically = false;
    ASSERT_TRUE(client_->attach(o));
    ASSERT_TRUE(log_->wait_for_kind(Kind::error));
    ASSERT_TRUE(testing::wait_for_connection_state(*client_, State::disconnected));
    // Without automatic reconnect, the first failed connect ends the worker before a launch could
    // be due.
    EXPECT_EQ(platform_->transports_created(), 1);
    EXPECT_EQ(platform_->launch_count(), 0);
}

TEST_F(SessionClientTest, DisconnectDuringRetryWaitIsPrompt) {
    DesktopSessionOptions o = options();
    o.attach_timeout_ms = 20;
    platform_->set_launch_handler(nullptr);  // no launch: the wait is 2000 ms
    ASSERT_TRUE(client_->attach(o));
    ASSERT_TRUE(log_->wait_for_state(State::retry_wait));
    const auto start = std::chrono::steady_clock::now();
    client_->disconnect();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1500ms) << "a stop must not sit out the 2000 ms retry wait";
    log_->poll();
    // The disconnect still ends with the disconnected state event.
    EXPECT_EQ(log_->events().back().state, 0);
    EXPECT_EQ(log_->events().back().reason, "disconnected");
}

// --- commands ---------------------------------------------------------------------

TEST_F(SessionClientTest, CommandsAreGatedByStateAndCapability) {
    // Before any attach, a command is refused with no id and one error event.
    EXPECT_TRUE(send_ping().empty());
    log_->poll();
    ASSERT_EQ(log_->events().size(), 1u);
    EXPECT_EQ(log_->events()[0].error.code, "DESKTOP_SESSION_REQUIRED");
    EXPECT_EQ(log_->events()[0].error.message, "ZEQ desktop session is not attached");

    ScriptedDesktop desktop = attach_session(options(), /*achievements=*/false);
    log_->clear();
    // The attach above turned achievements off, so capability 1 is missing and the command is
    // refused.
    EXPECT_TRUE(client_->send_command(2, 1, "ACH", "{}", {}).empty());
    log_->poll();
    ASSERT_EQ(log_->events().size(), 1u);
    EXPECT_EQ(log_->events()[0].error.code, "DESKTOP_SESSION_CAPABILITY_MISSING");
    EXPECT_EQ(log_->events()[0].error.message, "Desktop session does not expose the required capability");
    EXPECT_TRUE(log_->events()[0].error.retryable);
    EXPECT_TRUE(client_->send_command(2, 2, "ACH", "{}", {}).empty()) << "reserved number: absent";

    // Gating looks at the capability passed, never at the type.
    const std::string ungated = client_->send_command(2, 0, "ACH", "{}", {});
    const std::string negative = client_->send_command(99, -1, "x", "", {7, 8});
    const std::string granted = client_->send_command(5, 3, "", "", {});
    // Issued request ids are 32 characters long.
    ASSERT_EQ(ungated.size(), 32u);
    ASSERT_FALSE(negative.empty());
    ASSERT_FALSE(granted.empty());
    // Commands reach the desktop in the order they were sent.
    auto first = desktop.expect_command();
    auto second = desktop.expect_command();
    auto third = desktop.expect_command();
    EXPECT_EQ(first.request_id(), ungated);
    EXPECT_EQ(first.string_value(), "ACH");
    EXPECT_EQ(second.request_id(), negative);
    EXPECT_EQ(static_cast<int>(second.command()), 99);
    // Raw bytes pass through unchanged as content_bytes.
    EXPECT_EQ(second.content_bytes(), std::string("\x07\x08", 2));
    EXPECT_EQ(third.request_id(), granted);
}

TEST_F(SessionClientTest, ResultsCompleteOrBecomeNotifications) {
    ScriptedDesktop desktop = attach_session();
    log_->clear();
    const std::string id = send_ping();
    desktop.expect_command();
    pb::DesktopSessionServerMessage result;
    auto* r = result.mutable_command_result();
    r->set_request_id(id);
    r->set_success(false);
    r->set_code("NOPE");
    r->set_message("refused");
    r->set_content_json("{\"k\":1}");
    r->set_content_bytes(std::string("\x00\x01", 2));
    desktop.send(result);
    desktop.send(result);  // the same id again: nothing pending any more
    r->set_request_id("never-issued");
    desktop.send(result);
    // A result whose id is not pending becomes a notification, not a completion: the repeat and
    // the unknown id each yield one.
    ASSERT_TRUE(log_->wait_for_kind(Kind::notification, 2));
    const auto& e = log_->events();
    ASSERT_EQ(e.size(), 3u) << describe(e);
    EXPECT_EQ(e[0].kind, Kind::command_completed);
    EXPECT_EQ(e[0].result.request_id, id);
    EXPECT_FALSE(e[0].result.success);
    EXPECT_EQ(e[0].result.code, "NOPE");
    EXPECT_EQ(e[0].result.message, "refused");
    EXPECT_EQ(e[0].result.content_json, "{\"k\":1}");
    // The completion carries every result field, bytes included.
    EXPECT_EQ(e[0].result.content_bytes, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(e[1].kind, Kind::notification);
    EXPECT_EQ(e[2].kind, Kind::notification);
    EXPECT_EQ(e[2].result.request_id, "never-issued");
    EXPECT_EQ(e[2].result.code, "NOPE");
    // Notifications keep the whole result as sent.
    EXPECT_EQ(e[2].result.content_bytes, (std::vector<uint8_t>{0, 1}));
}

TEST_F(SessionClientTest, UnansweredCommandTimesOutAndLateAnswerIsANotification) {
    DesktopSessionOptions o = options();
    // A 200 ms command timeout makes the client fail the ping itself.
    o.command_timeout_ms = 200;
    ScriptedDesktop desktop = attach_session(o);
    log_->clear();
    const std::string id = send_ping();
    desktop.expect_command();
    ASSERT_TRUE(log_->wait_for_kind(Kind::command_completed));
    const auto done = log_->of_kind(Kind::command_completed)[0].result;
    EXPECT_EQ(done.request_id, id);
    EXPECT_FALSE(done.success);
    EXPECT_EQ(done.code, "DESKTOP_SESSION_REQUIRED");
    EXPECT_EQ(done.message, "Desktop session command timed out");
    // Once the ping has expired its id is no longer pending, so the late answer is a notification.
    desktop.send_result(id, true);
    ASSERT_TRUE(log_->wait_for_kind(Kind::notification));
    EXPECT_EQ(log_->of_kind(Kind::notification)[0].result.request_id, id);
}

TEST_F(SessionClientTest, FailedWriteCompletesThatCommandAndKeepsTheRest) {
    ScriptedDesktop desktop = attach_session();
    // Parking reads holds the worker so all three pings queue before any of them is written.
    ASSERT_TRUE(platform_->park_reads());
    const std::string first = send_ping();
    const std::string second = send_ping();
    const std::string third = send_ping();
    // Only the next write fails, the first ping's, and that alone ends the session.
    platform_->fail_next_writes(1);
    log_->clear();
    platform_->release_reads();

    ASSERT_TRUE(log_->wait_for_state(State::retry_wait));
    const auto& e = log_->events();
    ASSERT_GE(e.size(), 2u) << describe(e);
    EXPECT_EQ(e[0].kind, Kind::command_completed);
    EXPECT_EQ(e[0].result.request_id, first);
    EXPECT_EQ(e[0].result.code, "DESKTOP_SESSION_BRIDGE_ERROR");
    EXPECT_EQ(e[0].result.message, "Could not write desktop session pipe: injected");
    EXPECT_EQ(e[1].kind, Kind::error);
    // Only the command whose write failed is completed; the other two stay queued.
    EXPECT_EQ(log_->of_kind(Kind::command_completed).size(), 1u) << describe(e);

    // The two commands behind the failed write go out after the next attach, in order.
    ScriptedDesktop again = accept();
    again.expect_attach_and_accept();
    EXPECT_EQ(again.expect_command().request_id(), second);
    EXPECT_EQ(again.expect_command().request_id(), third);
}

TEST_F(SessionClientTest, DisconnectFailsPendingAndQueuedBetweenStateEvents) {
    ScriptedDesktop desktop = attach_session();
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.insert(send_ping());
    }
    for (int i = 0; i < 3; ++i) {
        desktop.expect_command();  // written: now pending
    }
    // With the worker parked, the next two pings stay queued instead of being written.
    ASSERT_TRUE(platform_->park_reads());
    ids.insert(send_ping());  // queued behind the parked worker
    ids.insert(send_ping());
    log_->clear();
    client_->disconnect();
    log_->poll();
    const auto& e = log_->events();
    // Seven events: disconnect-requested (5), five failed commands, disconnected (0).
    ASSERT_EQ(e.size(), 7u) << describe(e);
    EXPECT_EQ(e.front().state, 5);
    EXPECT_EQ(e.back().state, 0);
    std::set<std::string> failed;
    for (size_t i = 1; i < 6; ++i) {
        EXPECT_EQ(e[i].kind, Kind::command_completed);
        EXPECT_FALSE(e[i].result.success);
        EXPECT_EQ(e[i].result.code, "DESKTOP_SESSION_REQUIRED");
        EXPECT_EQ(e[i].result.message, "ZEQ desktop session closed");
        failed.insert(e[i].result.request_id);
    }
    // The failures cover exactly the five ids, three pending and two queued.
    EXPECT_EQ(failed, ids);
}

// --- waking the worker ------------------------------------------------------

// The idle wait is raised far above what the assertions allow, so a command
// or an expiry that waited it out would fail them.
constexpr int32_t kLongIdleWaitMs = 5000;
// Each timed step must finish within this, well under the 5000 ms idle wait.
constexpr auto kWellBelowTheIdleWait = 2s;

TEST_F(SessionClientTest, CommandsOnAnIdleSessionGoOutAndCompleteWithoutWaitingOutTheIdleWait) {
    // Set before attaching so the session's reads use the long idle wait.
    client_->set_max_session_idle_wait_ms(kLongIdleWaitMs);
    ScriptedDesktop desktop = attach_session();
    // The worker has begun the session's first read: the ping lands in (or
    // just before) its idle wait. The second ping follows a handled result.
    ASSERT_TRUE(platform_->wait_frames_handled(1));
    log_->clear();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto sent = std::chrono::steady_clock::now();
        const std::string id = send_ping();
        EXPECT_EQ(desktop.expect_command().request_id(), id);
        // The write must not wait for the worker's idle read to time out.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, kWellBelowTheIdleWait);
        desktop.send_result(id, true);
        ASSERT_TRUE(log_->wait_for_kind(Kind::command_completed, round + 1)) << describe(log_->events());
        // The result is handled when it arrives, not after the idle wait runs out.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, kWellBelowTheIdleWait);
        EXPECT_EQ(log_->of_kind(Kind::command_completed)[round].result.request_id, id);
    }
}

TEST_F(SessionClientTest, UnansweredCommandExpiresAtItsDeadlineNotAfterTheIdleWait) {
    client_->set_max_session_idle_wait_ms(kLongIdleWaitMs);
    DesktopSessionOptions o = options();
    o.command_timeout_ms = 300;
    ScriptedDesktop desktop = attach_session(o);
    log_->clear();
    const auto sent = std::chrono::steady_clock::now();
    const std::string id = send_ping();
    desktop.expect_command();
    ASSERT_TRUE(log_->wait_for_kind(Kind::command_completed));
    // The expiry lands near the 300 ms deadline rather than after the 5000 ms idle wait.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kWellBelowTheIdleWait);
    const auto done = log_->of_kind(Kind::command_completed)[0].result;
    EXPECT_EQ(done.request_id, id);
    EXPECT_EQ(done.message, "Desktop session command timed out");
}

// The in-memory transport's idle wait, which the client tests rely on.
class MemoryTransportIdleWait : public ::testing::Test {
protected:
    void SetUp() override {
        // The endpoint must be listening before connect.
        network_->listen(kEndpoint);
        SdkError error;
        ASSERT_TRUE(transport_.connect(kEndpoint, 10000, error)) << error.message;
        desktop_ = network_->accept(kEndpoint, kGenerous);
        ASSERT_TRUE(desktop_);
    }

    // Runs one read on another thread so the test can wake or write while it waits; the result
    // lands in the shared payload_ and error_.
    std::future<DesktopReadResult> read_async(int32_t idle_wait_ms) {
        return std::async(std::launch::async,
                          [this, idle_wait_ms] { return transport_.read_frame(payload_, idle_wait_ms, error_); });
    }

    static bool ends(std::future<DesktopReadResult>& reading) {
        // True if the read finished within kGenerous, meaning something ended its long wait.
        return reading.wait_for(kGenerous) == std::future_status::ready;
    }

    // network_ is declared before transport_, so it is built first and can be handed to it.
    std::shared_ptr<MemoryPipeNetwork> network_ = MemoryPipeNetwork::create();
    MemoryDesktopTransport transport_{network_};
    std::unique_ptr<MemoryPipeEnd> desktop_;
    std::vector<uint8_t> payload_;
    SdkError error_;
};

TEST_F(MemoryTransportIdleWait, WakeEndsOneIdleWaitWhetherItComesBeforeOrDuring) {
    transport_.wake();  // before the wait: kept for it; two count as one
    transport_.wake();
    auto early = read_async(60000);
    ASSERT_TRUE(ends(early));
    // no_data means the wait ended without a frame.
    EXPECT_EQ(early.get(), DesktopReadResult::no_data);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transport_.read_frame(payload_, 40, error_), DesktopReadResult::no_data);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);  // used up: this one ran its course

    auto during = read_async(60000);
    transport_.wake();
    ASSERT_TRUE(ends(during));
    // A wake during the wait ends it the same way as one that came before.
    EXPECT_EQ(during.get(), DesktopReadResult::no_data);

    // Unlike `cancel`, the connection goes on.
    ASSERT_TRUE(desktop_->write_frame({5, 6}));
    EXPECT_EQ(transport_.read_frame(payload_, 60000, error_), DesktopReadResult::frame);
    EXPECT_EQ(payload_, (std::vector<uint8_t>{5, 6}));
}

TEST_F(MemoryTransportIdleWait, ArrivingFrameEndsTheWaitAndAWakeStaysForTheNext) {
    auto reading = read_async(60000);
    ASSERT_TRUE(desktop_->write_frame({9}));
    ASSERT_TRUE(ends(reading));
    // The frame ends the 60 s wait at once and fills payload_.
    EXPECT_EQ(reading.get(), DesktopReadResult::frame);
    EXPECT_EQ(payload_, (std::vector<uint8_t>{9}));

    // Bytes already waiting are read first; the wake ends the wait after them.
    ASSERT_TRUE(desktop_->write_frame({8}));
    transport_.wake();
    EXPECT_EQ(transport_.read_frame(payload_, 60000, error_), DesktopReadResult::frame);
    // The wake from above was not used by the read that returned the waiting frame, so this read
    // ends at once with no data.
    auto next = read_async(60000);
    ASSERT_TRUE(ends(next));
    EXPECT_EQ(next.get(), DesktopReadResult::no_data);
}

}  // namespace
}  // namespace zeq::desktop
