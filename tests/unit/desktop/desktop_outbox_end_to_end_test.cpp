// The achievement outbox over the real pipe against the real zeq-desktop-sim:
// calls made before the first attach, while the desktop restarts and just
// before the game quits each reach the desktop as one event.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "desktop/achievement_outbox.h"
#include "desktop/desktop_platform.h"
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

    // A game process: its own client, the outbox file of the machine.
    void new_game() {
        if (client_) {
            client_->disconnect();
        }
        client_ = std::make_unique<DesktopSessionClient>(create_desktop_platform());
        log_ = std::make_unique<EventLog>(*client_);
        auto outbox = std::make_shared<AchievementOutbox>(area_.file("user/zeq/achievement_outbox.dat"));
        SdkError error, damage;
        ASSERT_TRUE(outbox->load(error, damage)) << error.message;
        ASSERT_TRUE(damage.empty()) << damage.message;
        outbox_ = outbox;
        client_->set_outbox(outbox);
    }

    void start_sim() {
        sims_.push_back(std::make_unique<SimProcess>());
        Launch launch;
        launch.program = sim_program_path();
        launch.args = {"--endpoint", area_.endpoint()};
        launch.log_path = area_.file("sim" + std::to_string(sims_.size()) + ".log");
        std::string error;
        ASSERT_TRUE(sims_.back()->start(launch, error)) << error;
    }

    void stop_sim() {
        int code = 0;
        ASSERT_TRUE(sims_.back()->stop(10000, code));
    }

    DesktopSessionOptions options() const {
        DesktopSessionOptions o;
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

}  // namespace
}  // namespace zeq::desktop
