// The achievement outbox over the real pipe against the real zeq-desktop-sim:
// calls made before the first attach, while the desktop restarts and just
// before the game quits each reach the desktop as one event; and each kind
// of failure the desktop answers ends the entry the way it should.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "desktop/achievement_outbox.h"
#include "desktop/desktop_platform.h"
#include "desktop/outbox_file.h"
#include "desktop/desktop_session_client.h"
#include "desktop_sim_test_support.h"
#include "support/scripted_desktop.h"

namespace zeq::desktop {
namespace {

using desktop_sim::testing::Launch;
using desktop_sim::testing::PrivateArea;
using desktop_sim::testing::sim_program_path;
using desktop_sim::testing::SimProcess;
using testing::describe;
using testing::EventLog;
using Kind = DesktopSessionEventKind;

constexpr int32_t kSimEventLog = 1000;  // the simulator's list of event ids received

class OutboxEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(area_.ok());
        new_game();
    }

    void TearDown() override {
        client_->disconnect();
        int code = 0;
        for (auto& sim : sims_) {
            sim->stop(10000, code);
        }
    }

    // Retries a test can wait for: 50 ms, doubling up to 200 ms.
    static OutboxRetryLimits quick_retries() {
        OutboxRetryLimits limits;
        limits.first_retry_wait = std::chrono::milliseconds(50);
        limits.longest_retry_wait = std::chrono::milliseconds(200);
        return limits;
    }

    // A game process: its own client, the outbox file of the machine.
    void new_game(OutboxRetryLimits limits = quick_retries()) {
        if (client_) {
            client_->disconnect();
        }
        client_ = std::make_unique<DesktopSessionClient>(create_desktop_platform());
        log_ = std::make_unique<EventLog>(*client_);
        auto outbox = std::make_shared<AchievementOutbox>(outbox_path(), AchievementOutbox::kDefaultCapacity, limits);
        SdkError error, damage;
        ASSERT_TRUE(outbox->load(error, damage)) << error.message;
        ASSERT_TRUE(damage.empty()) << damage.message;
        outbox_ = outbox;
        client_->set_outbox(outbox);
    }

    std::string outbox_path() const { return area_.file("user/zeq/achievement_outbox.dat"); }

    // `directives` script how the desktop answers (see zeq-desktop-sim --help).
    void start_sim(const std::vector<std::string>& directives = {}) {
        sims_.push_back(std::make_unique<SimProcess>());
        Launch launch;
        launch.program = sim_program_path();
        launch.args = {"--endpoint", area_.endpoint()};
        for (const std::string& line : directives) {
            launch.args.push_back("--directive");
            launch.args.push_back(line);
        }
        launch.log_path = area_.file("sim" + std::to_string(sims_.size()) + ".log");
        std::string error;
        ASSERT_TRUE(sims_.back()->start(launch, error)) << error;
    }

    void stop_sim() {
        int code = 0;
        ASSERT_TRUE(sims_.back()->stop(10000, code));
    }

    DesktopSessionOptions options(int64_t command_timeout_ms = 30000) const {
        DesktopSessionOptions o;
        o.command_timeout_ms = command_timeout_ms;
        o.environment = "dev";
        o.pipe_endpoint_override = area_.endpoint();
        o.app_id = 4242;
        o.executable_path = "/games/demo/demo";
        o.launch_desktop_if_needed = false;
        return o;
    }

    std::string unlock(const std::string& key, const std::string& event_id) {
        OutboxEntry e;
        e.command_type = command_type::kUnlockAchievement;
        e.app_id = 4242;
        e.achievement_key = key;
        e.event_id = event_id;
        e.occurred_at = 1700000000;
        e.content_json = "{\"eventId\":\"" + event_id + "\",\"occurredAt\":1700000000}";
        const std::string id = client_->send_achievement_command(e);
        EXPECT_EQ(id.size(), 32u) << describe(log_->events());
        return id;
    }

    DesktopCommandResult wait_result(const std::string& id) {
        const auto done = [&](const std::vector<DesktopSessionEvent>& events) {
            return std::any_of(events.begin(), events.end(), [&](const DesktopSessionEvent& e) {
                return e.kind == Kind::command_completed && e.result.request_id == id;
            });
        };
        EXPECT_TRUE(log_->wait_for(done, std::chrono::milliseconds(20000))) << describe(log_->events());
        for (const auto& e : log_->events()) {
            if (e.kind == Kind::command_completed && e.result.request_id == id) {
                return e.result;
            }
        }
        return DesktopCommandResult{};
    }

    const SdkError* find_error(const std::string& code, const std::string& request_id) const {
        for (const auto& e : log_->events()) {
            if (e.kind == Kind::error && e.error.code == code &&
                e.error.message.find(request_id) != std::string::npos) {
                return &e.error;
            }
        }
        return nullptr;
    }

    SdkError wait_error(const std::string& code, const std::string& request_id) {
        EXPECT_TRUE(log_->wait_for([&](const std::vector<DesktopSessionEvent>&) {
            return find_error(code, request_id) != nullptr;
        })) << describe(log_->events());
        const SdkError* error = find_error(code, request_id);
        return error != nullptr ? *error : SdkError{};
    }

    int completions_of(const std::string& id) const {
        return static_cast<int>(std::count_if(log_->events().begin(), log_->events().end(), [&](const auto& e) {
            return e.kind == Kind::command_completed && e.result.request_id == id;
        }));
    }

    // The event ids the running desktop received for this user and app.
    std::string sim_event_log() {
        const std::string id = client_->send_command(kSimEventLog, 0, "", "", {});
        return wait_result(id).content_json;
    }

    PrivateArea area_;
    std::vector<std::unique_ptr<SimProcess>> sims_;
    std::unique_ptr<DesktopSessionClient> client_;
    std::unique_ptr<EventLog> log_;
    std::shared_ptr<AchievementOutbox> outbox_;
};

TEST_F(OutboxEndToEnd, BeforeAttachDuringARestartAndBeforeQuittingEachArriveOnce) {
    // Before the first attach: no desktop yet.
    const std::string early = unlock("ACH_EARLY", "ev-early");
    start_sim();
    ASSERT_TRUE(client_->attach(options()));
    EXPECT_TRUE(wait_result(early).success);
    EXPECT_EQ(sim_event_log(), "{\"distinctEvents\":1,\"deliveries\":1,\"events\":{\"ev-early\":1}}");

    // While the desktop restarts.
    stop_sim();
    ASSERT_TRUE(log_->wait_for_kind(Kind::detached)) << describe(log_->events());
    const std::string during = unlock("ACH_RESTART", "ev-restart");
    start_sim();
    EXPECT_TRUE(wait_result(during).success);
    EXPECT_EQ(sim_event_log(), "{\"distinctEvents\":1,\"deliveries\":1,\"events\":{\"ev-restart\":1}}");

    // Just before the game quits: the call is accepted and the game ends at
    // once, whether or not it was written. If the desktop had not answered
    // yet, the next run replays it; either way the desktop counts it once.
    unlock("ACH_LAST", "ev-last");
    client_->disconnect();
    new_game();
    const size_t waiting = outbox_->size();
    ASSERT_LE(waiting, 1u);
    ASSERT_TRUE(client_->attach(options()));
    if (waiting == 1) {
        ASSERT_TRUE(log_->wait_for_kind(Kind::command_completed)) << describe(log_->events());
        EXPECT_TRUE(log_->of_kind(Kind::command_completed)[0].result.success);
    } else {
        ASSERT_TRUE(log_->wait_for_kind(Kind::attached)) << describe(log_->events());
    }
    const std::string events = sim_event_log();
    EXPECT_NE(events.find("\"distinctEvents\":2,"), std::string::npos) << events;
    EXPECT_NE(events.find("\"ev-last\":"), std::string::npos) << events;
    EXPECT_EQ(outbox_->size(), 0u);
    EXPECT_TRUE(log_->of_kind(Kind::error).empty()) << describe(log_->events());
}

// A refusal is the desktop's last word: the game hears it once, and the call
// is not sent again, at this attach or the next.
TEST_F(OutboxEndToEnd, FinalFailuresReachTheGameOnceAndAreNotSentAgain) {
    const std::string refused = unlock("ACH_UNKNOWN", "ev-refused");
    const std::string unknown_code = unlock("ACH_OTHER", "ev-unknown-code");
    start_sim({"on connection 1 result 1 fail INVALID_INPUT 'Achievement key is unknown'",
               "on connection 1 result 2 fail ACHIEVEMENT_SERVICE_REWRITTEN"});
    ASSERT_TRUE(client_->attach(options()));
    const DesktopCommandResult first = wait_result(refused);
    EXPECT_FALSE(first.success);
    EXPECT_EQ(first.code, "INVALID_INPUT");
    EXPECT_EQ(first.message, "Achievement key is unknown");
    const DesktopCommandResult second = wait_result(unknown_code);
    EXPECT_FALSE(second.success);
    EXPECT_EQ(second.code, "ACHIEVEMENT_SERVICE_REWRITTEN");
    EXPECT_EQ(outbox_->size(), 0u);

    // The next attach (the desktop answers everything now) replays nothing.
    client_->disconnect();
    ASSERT_TRUE(client_->attach(options()));
    ASSERT_TRUE(log_->wait_for_kind(Kind::attached, 2)) << describe(log_->events());
    EXPECT_EQ(sim_event_log(), "{\"distinctEvents\":0,\"deliveries\":0,\"events\":{}}");
    EXPECT_EQ(completions_of(refused), 1) << describe(log_->events());
    EXPECT_EQ(completions_of(unknown_code), 1) << describe(log_->events());
    EXPECT_TRUE(log_->of_kind(Kind::error).empty()) << describe(log_->events());
}

// A desktop that cannot handle the call now gets it again in the same
// session, after a back-off, until it can.
TEST_F(OutboxEndToEnd, RetryableFailuresAreRetriedWithinTheSession) {
    const std::string id = unlock("ACH_RETRY", "ev-retry");
    start_sim({"on connection 1 result 1 fail DESKTOP_SESSION_BRIDGE_ERROR",
               "on connection 1 result 2 fail "
               "DESKTOP_SESSION_REQUIRED"});
    ASSERT_TRUE(client_->attach(options()));
    EXPECT_TRUE(wait_result(id).success);
    // The failed attempts were not applied; the third was, once.
    EXPECT_EQ(sim_event_log(), "{\"distinctEvents\":1,\"deliveries\":1,\"events\":{\"ev-retry\":1}}");
    EXPECT_TRUE(log_->of_kind(Kind::detached).empty()) << "one session throughout: " << describe(log_->events());
    EXPECT_EQ(log_->of_kind(Kind::attached).size(), 1u) << describe(log_->events());
    EXPECT_EQ(completions_of(id), 1);
    EXPECT_EQ(outbox_->size(), 0u);
}

// No answer within the command time-out counts as "not now": the call is
// written again, and the desktop counts its event once.
TEST_F(OutboxEndToEnd, AnUnansweredAttemptIsRetriedAfterTheCommandTimeOut) {
    const std::string id = unlock("ACH_SILENT", "ev-silent");
    start_sim({"on connection 1 result 1 drop"});  // applied, but never answered
    ASSERT_TRUE(client_->attach(options(2000)));
    const DesktopCommandResult result = wait_result(id);
    EXPECT_TRUE(result.success);
    EXPECT_NE(result.content_json.find("\"eventRepeated\":true"), std::string::npos) << result.content_json;
    EXPECT_EQ(sim_event_log(), "{\"distinctEvents\":1,\"deliveries\":2,\"events\":{\"ev-silent\":2}}");
    EXPECT_TRUE(log_->of_kind(Kind::detached).empty()) << describe(log_->events());
    EXPECT_EQ(completions_of(id), 1);
}

// A desktop that never can: after the last attempt the entry is dropped and
// the game is told through an error naming the call's request id.
TEST_F(OutboxEndToEnd, AnEntryThatUsesUpItsAttemptsIsGivenUpAndReported) {
    OutboxRetryLimits limits = quick_retries();
    limits.max_attempts = 3;
    new_game(limits);
    const std::string id = unlock("ACH_NEVER", "ev-never");
    const std::string later = unlock("ACH_FINE", "ev-fine");
    start_sim({"result 1 fail DESKTOP_SESSION_BRIDGE_ERROR", "result 3 fail DESKTOP_SESSION_REQUIRED",
               "result 4 fail DESKTOP_SESSION_BRIDGE_ERROR"});
    ASSERT_TRUE(client_->attach(options()));
    const SdkError error = wait_error("ACHIEVEMENT_OUTBOX_GAVE_UP", id);
    EXPECT_EQ(error.category, "runtime");
    EXPECT_NE(error.message.find("3 attempts"), std::string::npos) << error.message;
    EXPECT_TRUE(wait_result(later).success) << "the other call is not held up";
    EXPECT_EQ(completions_of(id), 0) << "given up, not completed: " << describe(log_->events());
    EXPECT_EQ(outbox_->size(), 0u);
    client_->disconnect();
    AchievementOutbox on_disk(outbox_path());
    SdkError load_error, damage;
    ASSERT_TRUE(on_disk.load(load_error, damage));
    EXPECT_EQ(on_disk.size(), 0u);
}

// A call kept from a run long ago (beyond the outbox's age bound) is given
// up at the next attach without being sent.
TEST_F(OutboxEndToEnd, AnEntryBeyondTheAgeBoundIsGivenUpUnsent) {
    OutboxEntry stale;
    stale.command_type = command_type::kUnlockAchievement;
    stale.app_id = 4242;
    stale.achievement_key = "ACH_STALE";
    stale.event_id = "ev-stale";
    stale.content_json = "{\"eventId\":\"ev-stale\"}";
    stale.request_ids = {"0123456789abcdef0123456789abcdef"};
    const auto fifteen_days_ago = std::chrono::system_clock::now() - std::chrono::hours(24 * 15);
    stale.accepted_at_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(fifteen_days_ago.time_since_epoch()).count();
    SdkError error;
    ASSERT_TRUE(replace_outbox_file(outbox_path(), encode_outbox_file({stale}), error)) << error.message;
    new_game();
    ASSERT_EQ(outbox_->size(), 1u);
    start_sim();
    ASSERT_TRUE(client_->attach(options()));
    ASSERT_TRUE(log_->wait_for_kind(Kind::attached)) << describe(log_->events());
    const SdkError gave_up = wait_error("ACHIEVEMENT_OUTBOX_GAVE_UP", stale.request_ids[0]);
    EXPECT_NE(gave_up.message.find("336 hours"), std::string::npos) << gave_up.message;
    EXPECT_EQ(sim_event_log(), "{\"distinctEvents\":0,\"deliveries\":0,\"events\":{}}");
    EXPECT_EQ(outbox_->size(), 0u);
}

}  // namespace
}  // namespace zeq::desktop
