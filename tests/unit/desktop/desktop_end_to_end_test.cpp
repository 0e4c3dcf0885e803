// The session client over the operating system's real pipe (a Unix socket on
// POSIX), against the real zeq-desktop-sim program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "desktop/desktop_platform.h"
#include "desktop/desktop_session_client.h"
#include "desktop_sim_test_support.h"
#include "support/scripted_desktop.h"

namespace zeq::desktop {
namespace {

using namespace std::chrono_literals;
using desktop_sim::testing::Launch;
using desktop_sim::testing::PrivateArea;
using desktop_sim::testing::sim_program_path;
using desktop_sim::testing::SimProcess;
using testing::describe;
using testing::EventLog;
using Kind = DesktopSessionEventKind;
using State = DesktopConnectionState;

#ifdef _WIN32
// File name for the copied simulator; on Windows, stop_launched_desktop kills by this same image
// name.
constexpr const char* kDevExecutable = "Tovanis.exe";
#else
constexpr const char* kDevExecutable = "Tovanis";
#endif

// Sets the variable in this process, so a desktop launched afterwards inherits it. The overwrite
// flag 1 replaces any earlier value.
void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

void unset_env(const char* name) {
#ifdef _WIN32
    // With _putenv_s, an empty value removes the variable.
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

// Copies the bytes and, on POSIX, marks the copy executable so it can be launched. The return
// value reflects only the stream states, not the chmod result.
bool copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
#ifndef _WIN32
    std::system(("chmod 755 '" + to + "'").c_str());
#endif
    return in.good() && out.good();
}

// Stops a desktop that the platform started on its own (we never learn its id).
void stop_launched_desktop(const std::string& program) {
#ifdef _WIN32
    (void)program;
    std::system("taskkill /F /IM Tovanis.exe >NUL 2>&1");
#else
    // Matches any process whose full command line starts with the program path, because the test
    // never learns the pid.
    std::system(("pkill -TERM -f '^" + program + "' >/dev/null 2>&1").c_str());
#endif
}

// Each test gets a fresh private area for the pipe endpoint and logs, a new client on the real
// platform, and an event log fed by that client. TearDown disconnects the client before stopping
// the simulator.
class DesktopEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test depends on the area, so setup stops here if it could not be created.
        ASSERT_TRUE(area_.ok());
        client_ = std::make_unique<DesktopSessionClient>(create_desktop_platform());
        log_ = std::make_unique<EventLog>(*client_);
    }

    void TearDown() override {
        client_->disconnect();
        int code = 0;
        sim_.stop(10000, code);
    }

    // Extra arguments are appended after the endpoint, and simulator output goes to sim.log in the
    // area.
    void start_sim(std::vector<std::string> extra = {}) {
        Launch launch;
        launch.program = sim_program_path();
        launch.args = {"--endpoint", area_.endpoint()};
        launch.args.insert(launch.args.end(), extra.begin(), extra.end());
        launch.log_path = area_.file("sim.log");
        std::string error;
        ASSERT_TRUE(sim_.start(launch, error)) << error;
    }

    // Baseline options: the dev environment pointed at the area's endpoint, with desktop launching
    // off. Tests that need a launch turn it on.
    DesktopSessionOptions options() const {
        DesktopSessionOptions o;
        o.environment = "dev";  // honours the endpoint override
        o.pipe_endpoint_override = area_.endpoint();
        o.app_id = 4242;
        o.executable_path = "/games/demo/demo";
        o.launch_desktop_if_needed = false;
        return o;
    }

    // Sends one command and blocks until the command_completed event with the same id arrives,
    // then returns its result. If none arrives, it returns a default result. Ids are expected to
    // be 32 characters, as generate_identifier produces.
    DesktopCommandResult run_command(int32_t type, int32_t capability, const std::string& value,
                                     const std::string& json) {
        const std::string id = client_->send_command(type, capability, value, json, {});
        EXPECT_EQ(id.size(), 32u) << describe(log_->events());
        const auto done = [&](const std::vector<DesktopSessionEvent>& events) {
            return std::any_of(events.begin(), events.end(), [&](const DesktopSessionEvent& e) {
                return e.kind == Kind::command_completed && e.result.request_id == id;
            });
        };
        EXPECT_TRUE(log_->wait_for(done)) << describe(log_->events());
        for (const auto& e : log_->events()) {
            if (e.kind == Kind::command_completed && e.result.request_id == id) {
                return e.result;
            }
        }
        return DesktopCommandResult{};
    }

    PrivateArea area_;
    SimProcess sim_;
    std::unique_ptr<DesktopSessionClient> client_;
    std::unique_ptr<EventLog> log_;
};

TEST_F(DesktopEndToEnd, AttachCommandsAndAntiAddiction) {
    // The directive makes the simulator report an anti-addiction change after two commands, using
    // the two quoted strings as the status and event JSON.
    start_sim({"--directive", "after 2 commands anti-addiction '{\"minutes\":30}' '{\"kind\":\"warn\"}'"});
    ASSERT_TRUE(client_->attach(options()));
    ASSERT_TRUE(log_->wait_for_kind(Kind::attached)) << describe(log_->events());
    const DesktopSessionSnapshot session = log_->of_kind(Kind::attached)[0].session;
    EXPECT_EQ(session.user_id, "sim-user-1");
    EXPECT_EQ(session.app_id, 4242u);
    EXPECT_EQ(session.desktop_protocol_version, "1");
    EXPECT_TRUE(client_->supports_capability(capability::kAchievements));

    // Types 22 and 99 are passed as raw numbers. 22 must succeed with OK, and 99 must come back as
    // a failed UNSUPPORTED_COMMAND result without raising an error event.
    struct Case {
        int32_t type;
        int32_t capability;
        std::string value;
        std::string json;
        bool success;
    } cases[] = {
        {command_type::kPingDesktopSession, 0, "", "", true},
        {command_type::kGetDesktopCapabilities, 0, "", "", true},
        {command_type::kUnlockAchievement, capability::kAchievements, "ACH_FIRST",
         "{\"eventId\":\"e1\",\"appId\":4242}", true},
        {command_type::kReportAchievementProgress, capability::kAchievements, "ACH_HALF",
         "{\"progressValue\":0.5,\"eventId\":\"e2\",\"appId\":4242}", true},
        {command_type::kClearAchievements, capability::kAchievements, "", "{\"appId\":4242}", true},
        {22, 0, "", "", true},
        {99, 0, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const DesktopCommandResult result = run_command(c.type, c.capability, c.value, c.json);
        EXPECT_EQ(result.success, c.success) << result.code << " " << result.message;
        if (c.success) {
            EXPECT_EQ(result.code, "OK");
        } else {
            EXPECT_EQ(result.code, "UNSUPPORTED_COMMAND");
        }
    }
    // Checked after the command loop, since the directive fires once two commands have been
    // handled.
    ASSERT_TRUE(log_->wait_for_kind(Kind::anti_addiction_changed));
    const auto anti = log_->of_kind(Kind::anti_addiction_changed)[0];
    EXPECT_EQ(anti.anti_addiction_status_json, "{\"minutes\":30}");
    EXPECT_EQ(anti.anti_addiction_event_json, "{\"kind\":\"warn\"}");
    EXPECT_TRUE(log_->of_kind(Kind::error).empty()) << describe(log_->events());
}

TEST_F(DesktopEndToEnd, DetachThenReconnect) {
    // Only on the first connection does the simulator detach after one command, with reason
    // maintenance. The client must pass through retry_wait once and then attach again.
    start_sim({"--directive", "on connection 1 after 1 commands detached maintenance"});
    DesktopSessionOptions o = options();
    o.launch_desktop_if_needed = true;  // a launch that fails must not stop the retries
    ASSERT_TRUE(client_->attach(o));
    ASSERT_TRUE(log_->wait_for_kind(Kind::attached));
    run_command(command_type::kPingDesktopSession, 0, "", "");
    // Waits up to 15 seconds for the second attached event, which leaves room for the retry wait.
    ASSERT_TRUE(log_->wait_for_kind(Kind::attached, 2, 15s)) << describe(log_->events());
    ASSERT_EQ(log_->of_kind(Kind::detached).size(), 1u);
    EXPECT_EQ(log_->of_kind(Kind::detached)[0].reason, "maintenance");
    EXPECT_EQ(log_->count_state(State::retry_wait), 1);
    EXPECT_TRUE(client_->is_attached());
    EXPECT_TRUE(run_command(command_type::kPingDesktopSession, 0, "", "").success);
}

TEST_F(DesktopEndToEnd, MissingDesktopIsLaunchedOnceThenAttached) {
    // The simulator is copied into the area under the desktop name and passed as the desktop path
    // override, so the launch runs the simulator.
    const std::string program = area_.file(kDevExecutable);
    ASSERT_TRUE(copy_file(sim_program_path(), program));
    // The launched desktop gets no arguments: it learns its pipe from the environment.
    set_env("VANTREL_DESKTOP_PIPE_ENDPOINT", area_.endpoint());
    DesktopSessionOptions o = options();
    // With no simulator running, the first connect attempt times out after 300 ms. The first error
    // must be that timeout, and no error may report a failed or unresolved launch.
    o.attach_timeout_ms = 300;
    o.launch_desktop_if_needed = true;
    o.desktop_path_override = program;
    ASSERT_TRUE(client_->attach(o));
    const bool attached = log_->wait_for_kind(Kind::attached, 1, 20s);
    // Cleanup runs before the assertions, so a failed wait still stops the launched desktop and
    // clears the variable.
    client_->disconnect();
    stop_launched_desktop(program);
    unset_env("VANTREL_DESKTOP_PIPE_ENDPOINT");
    ASSERT_TRUE(attached) << describe(log_->events());
    const auto errors = log_->of_kind(Kind::error);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].error.message, "Timed out connecting to the desktop session pipe");
    for (const auto& e : errors) {
        EXPECT_NE(e.error.message, "Failed to launch ZEQ desktop");
        EXPECT_NE(e.error.message, "Desktop launch command could not be resolved");
    }
}

// A desktop that answers each command before it reads the next must not
// lock up with a client that sends a burst: the session stays up and every
// answer is a success. (Results may outrun the 512-event queue when this
// thread drains late, so the test waits for the newest result, which the
// queue always keeps, rather than counting.)
TEST_F(DesktopEndToEnd, BurstOfCommandsKeepsTheSession) {
    start_sim();
    ASSERT_TRUE(client_->attach(options()));
    ASSERT_TRUE(log_->wait_for_kind(Kind::attached));
    std::string last;
    // 2000 sends in a row with no waiting between them; each must return a non-empty id.
    for (int i = 0; i < 2000; ++i) {
        last = client_->send_command(command_type::kPingDesktopSession, 0, "", "", {});
        ASSERT_FALSE(last.empty());
    }
    const bool last_done = log_->wait_for(
        [&](const std::vector<DesktopSessionEvent>& events) {
            return std::any_of(events.begin(), events.end(), [&](const DesktopSessionEvent& e) {
                return e.kind == Kind::command_completed && e.result.request_id == last;
            });
        },
        30s);
    ASSERT_TRUE(last_done);
    size_t failures = 0;
    for (const auto& e : log_->of_kind(Kind::command_completed)) {
        failures += e.result.success ? 0 : 1;
    }
    EXPECT_EQ(failures, 0u);
    // The streamed message is only evaluated when the expectation fails, so [0] is read only when
    // an error exists.
    EXPECT_TRUE(log_->of_kind(Kind::error).empty()) << log_->of_kind(Kind::error)[0].error.message;
    EXPECT_TRUE(log_->of_kind(Kind::detached).empty());
    // A single attached event shows that no reconnect happened during the burst.
    EXPECT_EQ(log_->of_kind(Kind::attached).size(), 1u) << "the session was never lost";
    EXPECT_TRUE(client_->is_attached());
}

// Not a timing assertion: prints the command round trip over the real pipe for
// the record (send_command until its result can be drained).
TEST_F(DesktopEndToEnd, CommandRoundTripFigures) {
    start_sim();
    ASSERT_TRUE(client_->attach(options()));
    ASSERT_TRUE(log_->wait_for_kind(Kind::attached));
    // Discards the events queued so far, so the timing loop sees only its own pings.
    client_->drain_events();
    std::vector<double> micros;
    for (int i = 0; i < 200; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string id = client_->send_command(command_type::kPingDesktopSession, 0, "", "", {});
        ASSERT_FALSE(id.empty());
        bool done = false;
        while (!done) {
            // Polls the client's queue directly, yielding between polls, with a 10 second cap per
            // ping.
            for (const auto& e : client_->drain_events()) {
                done |= e.kind == Kind::command_completed && e.result.request_id == id;
            }
            ASSERT_LT(std::chrono::steady_clock::now() - start, 10s);
            std::this_thread::yield();
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    // With 200 sorted samples, the median is index 100 and the p99 index is 200 * 99 / 100 = 198.
    const double median = micros[micros.size() / 2];
    const double p99 = micros[micros.size() * 99 / 100];
    std::cout << "desktop command round trip over the real pipe: median " << median << " us, p99 " << p99
              << " us (200 pings)\n";
    // Only the median is stored as a test property, truncated to whole microseconds.
    RecordProperty("round_trip_median_us", static_cast<int>(median));
}

}  // namespace
}  // namespace zeq::desktop
