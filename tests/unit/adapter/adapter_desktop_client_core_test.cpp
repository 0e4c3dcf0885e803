// The desktop client node's engine-independent core over a real session
// client and an in-memory desktop: what the desktop receives for each script
// method, and what the node does when it cannot act.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "adapter/desktop_client_core.h"
#include "support/scripted_desktop.h"

namespace zeq::adapter {
namespace {

using desktop::DesktopSessionEvent;
using desktop::MemoryPipeNetwork;
using desktop::testing::kGenerous;
using desktop::testing::ProbePlatform;
using desktop::testing::ScriptedDesktop;
using EventKind = desktop::DesktopSessionEventKind;

// Endpoint that attach_with listens on and accepts from.
constexpr const char* kEndpoint = "zeq-test-desktop";

// Unlike the settings test's fake, executable_path here is fixed and its reads are not counted.
class FakeEnvironment : public EngineEnvironment {
public:
    std::vector<std::string> args;
    std::map<std::string, std::string> variables;
    std::vector<std::string> command_line_args() const override { return args; }
    std::string environment_variable(const std::string& name) const override {
        auto it = variables.find(name);
        return it == variables.end() ? std::string() : it->second;
    }
    std::string executable_path() const override { return "/games/demo/demo.x86_64"; }
};

// Prints flat payloads as compact JSON, keys in their order.
class TestPrinter : public PayloadPrinter {
public:
    // Counted so a test can prove that no payload was printed.
    mutable int calls = 0;
    std::string print(const ScriptValue& dictionary) const override {
        ++calls;
        std::string out = "{";
        for (const ScriptEntry& entry : dictionary.entries()) {
            // out holds only "{" before the first entry, so commas go only between entries.
            if (out.size() > 1) {
                out += ",";
            }
            out += "\"" + entry.key + "\":";
            switch (entry.value.kind()) {
            case ScriptValue::Kind::text:
                out += "\"" + entry.value.as_text() + "\"";
                break;
            case ScriptValue::Kind::integer:
                out += std::to_string(entry.value.as_int());
                break;
            case ScriptValue::Kind::real:
                // std::to_string of a double prints six decimals, which is why 0.5 shows up as
                // 0.500000 in the expected JSON.
                out += std::to_string(entry.value.as_real());
                break;
            default:
                // Other kinds print as null; the payloads in these tests hold only text, integer
                // and real values.
                out += "null";
                break;
            }
        }
        return out + "}";
    }
};

class DesktopClientCoreTest : public ::testing::Test {
protected:
    // Each test gets a fresh network and core. The launch handler reports success without doing
    // anything.
    void SetUp() override {
        network_ = MemoryPipeNetwork::create();
        auto platform = std::make_unique<ProbePlatform>(network_);
        platform->set_launch_handler([](const desktop::DesktopSessionOptions&, desktop::SdkError&) { return true; });
        core_ =
            std::make_unique<DesktopClientCore>(std::make_unique<desktop::DesktopSessionClient>(std::move(platform)));
    }

    // Runs after every test, including those that never attached.
    void TearDown() override { core_->disconnect(); }

    // Attaches and returns the desktop's end of the connection.
    ScriptedDesktop attach_with(FakeEnvironment& env, desktop::testing::pb::DesktopSessionAttachRequest* request) {
        // The endpoint must be listening before attach starts the session; accept then waits up to
        // kGenerous for the connection.
        network_->listen(kEndpoint);
        EXPECT_TRUE(core_->attach(&env));
        auto end = network_->accept(kEndpoint, kGenerous);
        EXPECT_TRUE(end) << "the session never connected";
        ScriptedDesktop desktop(std::move(end));
        // The scripted desktop reads the attach request and accepts it; the request is copied out
        // only when the caller asks for it.
        auto attach = desktop.expect_attach_and_accept(true);
        if (request != nullptr) {
            *request = attach;
        }
        // Events drained while waiting for attached are kept in events_.
        EXPECT_TRUE(wait_for_kind(EventKind::attached));
        return desktop;
    }

    // Returns false if the kind has not arrived by the deadline. It returns at the first match and
    // does not look at later events from the same batch.
    bool wait_for_kind(EventKind kind) {
        const auto deadline = std::chrono::steady_clock::now() + kGenerous;
        while (std::chrono::steady_clock::now() < deadline) {
            for (DesktopSessionEvent& e : core_->drain_events()) {
                events_.push_back(e);
                if (e.kind == kind) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling, bounded by the deadline
        }
        return false;
    }

    std::shared_ptr<MemoryPipeNetwork> network_;
    std::unique_ptr<DesktopClientCore> core_;
    std::vector<DesktopSessionEvent> events_;
    TestPrinter printer_;
};

TEST_F(DesktopClientCoreTest, AttachRequestCarriesResolvedIdAndConstants) {
    FakeEnvironment env;
    // The command line gives 31 and ZEQ_APP_ID gives 99; the command line must win.
    env.args = {"-s", "res://game.gd", "--zeq-app-id", "31"};
    env.variables["ZEQ_APP_ID"] = "99";
    // Configured id 0 leaves the id to the environment; "DEV" is normalised to "dev".
    core_->configure(0, "DEV", true, true, "", "");
    EXPECT_EQ(core_->settings().environment, "dev");

    desktop::testing::pb::DesktopSessionAttachRequest request;
    ScriptedDesktop desktop = attach_with(env, &request);
    EXPECT_EQ(request.app_id(), 31u);
    EXPECT_EQ(request.executable_path(), "/games/demo/demo.x86_64");
    EXPECT_EQ(request.sdk_version(), "0.1.4");
    EXPECT_EQ(request.engine(), "godot");
    EXPECT_EQ(request.engine_version(), "3.6.2");
    EXPECT_EQ(request.process_id(), 4321u);  // the platform's process id
    EXPECT_TRUE(core_->is_attached());
    EXPECT_EQ(core_->connection_state(), 3);
    const auto session = core_->current_session();
    ASSERT_TRUE(session);
    // The session and capability values come from the scripted desktop's accept.
    EXPECT_EQ(session->find("user_id")->as_text(), "user-7");
    EXPECT_TRUE(core_->capabilities()->find("achievements")->as_bool());
}

TEST_F(DesktopClientCoreTest, ConfiguredIdBeatsTheCommandLine) {
    FakeEnvironment env;
    env.args = {"--zeq-app-id", "5"};
    // A nonzero configured id beats the command line value 5.
    core_->configure(77, "prod", true, true, "", "");
    desktop::testing::pb::DesktopSessionAttachRequest request;
    ScriptedDesktop desktop = attach_with(env, &request);
    EXPECT_EQ(request.app_id(), 77u);
}

TEST_F(DesktopClientCoreTest, NoAppIdAnywhereIsRefusedWithOneValidationError) {
    FakeEnvironment env;
    // With no id configured or found, attach fails before any connection and queues exactly one
    // error event.
    EXPECT_FALSE(core_->attach(&env));
    const auto events = core_->drain_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::error);
    EXPECT_EQ(events[0].error.code, "APP_ID_REQUIRED");
    EXPECT_EQ(events[0].error.category, "validation");
}

TEST_F(DesktopClientCoreTest, EachCommandMethodSendsItsCommand) {
    FakeEnvironment env;
    core_->configure(4242, "prod", true, true, "", "");
    ScriptedDesktop desktop = attach_with(env, nullptr);

    // The content JSON puts eventId, occurredAt and appId in that order, built through the
    // printer.
    const AchievementOutcome unlock = core_->unlock_achievement("first_blood", "evt-1", 1700000000, 77, &printer_);
    EXPECT_FALSE(unlock.invalid_key);
    auto c = desktop.expect_command();
    EXPECT_EQ(c.request_id(), unlock.request_id);
    EXPECT_EQ(c.command(), 2);
    EXPECT_EQ(c.string_value(), "first_blood");
    EXPECT_EQ(c.content_json(), "{\"eventId\":\"evt-1\",\"occurredAt\":1700000000,\"appId\":77}");
    EXPECT_TRUE(c.content_bytes().empty());

    const AchievementOutcome progress =
        core_->report_achievement_progress("collector", 0.5, "", "evt-2", -1, 0, &printer_);
    c = desktop.expect_command();
    EXPECT_EQ(c.request_id(), progress.request_id);
    EXPECT_EQ(c.command(), 3);
    EXPECT_EQ(c.string_value(), "collector");
    EXPECT_EQ(c.content_json(), "{\"progressValue\":0.500000,\"eventId\":\"evt-2\"}");

    // appId 0 adds no key, so the payload is empty and content_json stays empty; appId 7 adds the
    // key.
    core_->clear_achievements(0, &printer_);
    c = desktop.expect_command();
    EXPECT_EQ(c.command(), 16);
    EXPECT_EQ(c.string_value(), "");
    EXPECT_EQ(c.content_json(), "");  // a payload without keys is not printed
    core_->clear_achievements(7, &printer_);
    EXPECT_EQ(desktop.expect_command().content_json(), "{\"appId\":7}");

    core_->ping_desktop_session();
    c = desktop.expect_command();
    EXPECT_EQ(c.command(), 1);
    EXPECT_EQ(c.content_json(), "");
    core_->get_desktop_capabilities();
    EXPECT_EQ(desktop.expect_command().command(), 5);

    // The generic command passes the low 32 bits of its type and its bytes as they are.
    const std::string id = core_->send_command(0x100000016LL, 0x100000000LL, "{\"raw\":true}", {1, 2, 3});
    ASSERT_EQ(id.size(), 32u);
    c = desktop.expect_command();
    EXPECT_EQ(c.request_id(), id);
    EXPECT_EQ(c.command(), 22);
    EXPECT_EQ(c.string_value(), "");
    EXPECT_EQ(c.content_json(), "{\"raw\":true}");
    EXPECT_EQ(c.content_bytes(), std::string("\x01\x02\x03", 3));
}

TEST_F(DesktopClientCoreTest, EmptyKeyIsRefusedByTheNodeAndNothingIsQueued) {
    FakeEnvironment env;
    core_->configure(4242, "prod", true, true, "", "");
    ScriptedDesktop desktop = attach_with(env, nullptr);
    // Clear both the recorded and the queued events, so the later empty check sees only what the
    // refused calls queue.
    events_.clear();
    (void)core_->drain_events();

    const AchievementOutcome a = core_->unlock_achievement("", "evt", 1, 1, &printer_);
    const AchievementOutcome b = core_->report_achievement_progress("", 1.0, "s", "e", 1, 1, &printer_);
    EXPECT_TRUE(a.invalid_key);
    EXPECT_TRUE(b.invalid_key);
    EXPECT_EQ(a.request_id, "");
    // The printer is never called: the empty key is refused before any payload is built.
    EXPECT_EQ(printer_.calls, 0);
    EXPECT_TRUE(core_->drain_events().empty());
    // The next command is the first the desktop sees.
    const std::string ping = core_->ping_desktop_session();
    // The refused calls sent nothing, so the first command the desktop reads is the ping.
    EXPECT_EQ(desktop.expect_command().request_id(), ping);
}

TEST_F(DesktopClientCoreTest, WithoutJsonPrinterAchievementContentIsEmpty) {
    FakeEnvironment env;
    core_->configure(4242, "prod", true, true, "", "");
    ScriptedDesktop desktop = attach_with(env, nullptr);
    // With a null printer the command is still sent with its key, but its content is empty.
    const AchievementOutcome a = core_->unlock_achievement("k", "evt", 1, 1, nullptr);
    EXPECT_FALSE(a.request_id.empty());
    auto c = desktop.expect_command();
    EXPECT_EQ(c.string_value(), "k");
    EXPECT_EQ(c.content_json(), "");
}

TEST_F(DesktopClientCoreTest, CommandsBeforeAttachReturnEmptyAndQueueOneErrorEach) {
    EXPECT_TRUE(core_->supports_capability(0));  // field numbers of 0 or below always count as granted
    EXPECT_TRUE(core_->supports_capability(-4));
    // Before attach, positive field numbers are not granted.
    EXPECT_FALSE(core_->supports_capability(1));
    EXPECT_EQ(core_->ping_desktop_session(), "");
    EXPECT_EQ(core_->unlock_achievement("k", "", 0, 0, &printer_).request_id, "");
    const auto events = core_->drain_events();
    // One error event each for the ping and the unlock.
    ASSERT_EQ(events.size(), 2u);
    for (const DesktopSessionEvent& e : events) {
        EXPECT_EQ(e.kind, EventKind::error);
        EXPECT_FALSE(e.error.code.empty());
    }
}

TEST(DesktopClientCoreWithoutClient, EveryMethodRefuses) {
    // A null session client: every method returns its empty, false or zero value, and no events
    // are ever queued.
    DesktopClientCore core(nullptr);
    FakeEnvironment env;
    TestPrinter printer;
    core.configure(5, "dev", true, true, "", "");
    EXPECT_FALSE(core.attach(&env));
    core.disconnect();
    EXPECT_EQ(core.send_command(1, 0, "", {}), "");
    EXPECT_EQ(core.ping_desktop_session(), "");
    EXPECT_EQ(core.get_desktop_capabilities(), "");
    EXPECT_EQ(core.unlock_achievement("k", "", 0, 0, &printer).request_id, "");
    EXPECT_EQ(core.report_achievement_progress("k", 1, "", "", 0, 0, &printer).request_id, "");
    EXPECT_EQ(core.clear_achievements(3, &printer), "");
    EXPECT_FALSE(core.is_attached());
    EXPECT_EQ(core.connection_state(), 0);
    EXPECT_FALSE(core.current_session());
    EXPECT_FALSE(core.capabilities());
    // Unlike a core with a client, field number 0 is not granted here.
    EXPECT_FALSE(core.supports_capability(0));
    EXPECT_TRUE(core.drain_events().empty());
}

}  // namespace
}  // namespace zeq::adapter
