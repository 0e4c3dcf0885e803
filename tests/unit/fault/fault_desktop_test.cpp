// A game attached to a desktop that misbehaves: the real zeq-desktop-sim,
// scripted to break the pipe protocol at every point of the attach handshake
// and of the session. Whatever the desktop does, the game thread's calls
// return at once, and every fault ends in the events a game is promised:
// the error (or detach) that says what happened, then a retry.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/desktop_platform.h"
#include "desktop/desktop_session_client.h"
#include "desktop/posix_desktop_platform.h"
#include "desktop/posix_socket_transport.h"
#include "desktop_sim_test_support.h"
#include "fault_poll_meter.h"
#include "support/scripted_desktop.h"

namespace zeq::desktop {
namespace {

using desktop_sim::testing::Launch;
using desktop_sim::testing::PrivateArea;
using desktop_sim::testing::sim_program_path;
using desktop_sim::testing::SimProcess;
using fault_testing::Clock;
using fault_testing::PollMeter;
using testing::describe;
using Kind = DesktopSessionEventKind;
using State = DesktopConnectionState;

// How long a transport lets a frame that has begun stall before it gives up.
// The product's limit is 5 s; the tests take a shorter one so that a stall
// ends in its error quickly. It is a setting of the real transport.
constexpr int kStallLimitMs = 300;

// The real POSIX platform, except that its transports give up on a stalled
// frame after kStallLimitMs.
class ShortStallPlatform final : public DesktopPlatform {
public:
    std::unique_ptr<DesktopTransport> create_transport() override {
        return std::make_unique<PosixSocketTransport>(kStallLimitMs);
    }
    std::string pipe_endpoint(const DesktopSessionOptions& options) override { return real_.pipe_endpoint(options); }
    uint32_t current_process_id() override { return real_.current_process_id(); }
    bool launch_desktop(const DesktopSessionOptions& options, SdkError& error) override {
        return real_.launch_desktop(options, error);
    }

private:
    PosixDesktopPlatform real_;
};

class DesktopFault : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(area_.ok()); }

    void TearDown() override {
        if (client_) {
            client_->disconnect();
        }
        int code = 0;
        sim_.stop(10000, code);
    }

    void start_sim(const std::vector<std::string>& directives) {
        Launch launch;
        launch.program = sim_program_path();
        launch.args = {"--endpoint", area_.endpoint()};
        for (const std::string& directive : directives) {
            launch.args.push_back("--directive");
            launch.args.push_back(directive);
        }
        launch.log_path = area_.file("sim.log");
        std::string error;
        ASSERT_TRUE(sim_.start(launch, error)) << error;
    }

    void make_client(std::unique_ptr<DesktopPlatform> platform, const std::string& meter_name) {
        client_ = std::make_unique<DesktopSessionClient>(std::move(platform));
        meter_ = std::make_unique<PollMeter>(meter_name);
    }

    DesktopSessionOptions options() const {
        DesktopSessionOptions o;
        o.environment = "dev";  // honours the endpoint override
        o.pipe_endpoint_override = area_.endpoint();
        o.app_id = 4242;
        o.executable_path = "/games/demo/demo";
        o.launch_desktop_if_needed = false;
        o.attach_timeout_ms = 1000;
        return o;
    }

    // One frame of the game: drain the client's events, timed.
    void poll() {
        meter_->measure([&] {
            for (DesktopSessionEvent& event : client_->drain_events()) {
                events_.push_back(std::move(event));
            }
        });
    }

    bool poll_until(const std::function<bool()>& done) {
        return fault_testing::poll_until([&] { poll(); }, done);
    }

    bool seen(const std::function<bool(const DesktopSessionEvent&)>& match) const {
        return std::any_of(events_.begin(), events_.end(), match);
    }

    std::vector<DesktopSessionEvent> of_kind(Kind kind) const {
        std::vector<DesktopSessionEvent> out;
        std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
                     [kind](const DesktopSessionEvent& e) { return e.kind == kind; });
        return out;
    }

    std::string sim_log() const {
        std::ifstream in(area_.file("sim.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    PrivateArea area_;
    SimProcess sim_;
    std::unique_ptr<DesktopSessionClient> client_;
    std::unique_ptr<PollMeter> meter_;
    std::vector<DesktopSessionEvent> events_;
};

bool is_retry_wait(const DesktopSessionEvent& e) {
    return e.kind == Kind::state_changed && e.state == static_cast<int32_t>(State::retry_wait);
}

// ---- a desktop that breaks the protocol ---------------------------------------

struct ProtocolFault {
    const char* name;
    // Scenario lines for the first connection (later ones would attach normally).
    std::vector<std::string> directives;
    bool attaches;                // the attach handshake completes before the fault
    const char* detached_reason;  // "" when no detached event is due
    const char* error_code;       // "" when no error event is due
    const char* error_message;    // the error's message, or what it starts with
    bool retryable;
};

void PrintTo(const ProtocolFault& fault, std::ostream* out) { *out << fault.name; }

class DesktopProtocolFault : public DesktopFault, public ::testing::WithParamInterface<ProtocolFault> {};

TEST_P(DesktopProtocolFault, EndsTheAttemptWithItsEventsThenRetries) {
    const ProtocolFault& fault = GetParam();
    start_sim(fault.directives);
    make_client(std::make_unique<ShortStallPlatform>(), fault.name);
    ASSERT_TRUE(client_->attach(options()));

    // The attempt is over once the worker waits to retry.
    ASSERT_TRUE(poll_until([&] { return seen(is_retry_wait); })) << describe(events_) << "\n" << sim_log();

    const auto end = std::find_if(events_.begin(), events_.end(), is_retry_wait);
    const std::vector<DesktopSessionEvent> attempt(events_.begin(), end);
    std::vector<Kind> kinds;
    std::vector<DesktopSessionEvent> errors;
    std::vector<std::string> detach_reasons;
    for (const DesktopSessionEvent& e : attempt) {
        if (e.kind != Kind::state_changed) {
            kinds.push_back(e.kind);
        }
        if (e.kind == Kind::error) {
            errors.push_back(e);
        }
        if (e.kind == Kind::detached) {
            detach_reasons.push_back(e.reason);
        }
    }
    std::vector<Kind> expected;
    if (fault.attaches) {
        expected.push_back(Kind::attached);
    }
    if (*fault.detached_reason != '\0') {
        expected.push_back(Kind::detached);
    }
    if (*fault.error_code != '\0') {
        expected.push_back(Kind::error);
    }
    EXPECT_EQ(kinds, expected) << describe(attempt);
    if (*fault.detached_reason != '\0' && detach_reasons.size() == 1) {
        EXPECT_EQ(detach_reasons[0], fault.detached_reason);
    }
    if (*fault.error_code != '\0' && errors.size() == 1) {
        const SdkError& error = errors[0].error;
        EXPECT_EQ(error.code, fault.error_code);
        EXPECT_EQ(error.message.rfind(fault.error_message, 0), 0u) << error.message;
        EXPECT_EQ(error.retryable, fault.retryable);
    }
    meter_->report_and_check();
}

constexpr const char* kFirstSilent = "on connection 1 attach silence";

INSTANTIATE_TEST_SUITE_P(
    Faults, DesktopProtocolFault,
    ::testing::Values(
        // During the session.
        ProtocolFault{"session_peer_dies_mid_frame",
                      {"on connection 1 after 0 ms partial-frame", "on connection 1 after 0 ms close"},
                      true,
                      "desktop-session-closed",
                      "",
                      "",
                      true},
        ProtocolFault{"session_header_then_stall",
                      {"on connection 1 after 0 ms partial-frame"},
                      true,
                      "desktop-session-closed",
                      "DESKTOP_SESSION_BRIDGE_ERROR",
                      "Timed out reading desktop session pipe",
                      true},
        ProtocolFault{"session_garbage",
                      {"on connection 1 after 0 ms garbage"},
                      true,
                      "",
                      "INVALID_PROTOBUF_PAYLOAD",
                      "Could not parse desktop session protobuf payload",
                      false},
        ProtocolFault{"session_announces_16MiB_plus_1",
                      {"on connection 1 after 0 ms oversized"},
                      true,
                      "desktop-session-closed",
                      "INVALID_PROTOBUF_PAYLOAD",
                      "Desktop session frame length is invalid",
                      false},
        ProtocolFault{
            "session_pipe_closed", {"on connection 1 after 0 ms close"}, true, "desktop-session-closed", "", "", true},
        // During the attach handshake.
        ProtocolFault{"attach_pipe_closed",
                      {kFirstSilent, "on connection 1 after 0 ms close"},
                      false,
                      "",
                      "DESKTOP_SESSION_REQUIRED",
                      "Desktop session closed during attach",
                      true},
        ProtocolFault{"attach_peer_dies_mid_frame",
                      {kFirstSilent, "on connection 1 after 0 ms partial-frame", "on connection 1 after 0 ms close"},
                      false,
                      "",
                      "DESKTOP_SESSION_REQUIRED",
                      "Desktop session closed during attach",
                      true},
        ProtocolFault{"attach_header_then_stall",
                      {kFirstSilent, "on connection 1 after 0 ms partial-frame"},
                      false,
                      "",
                      "DESKTOP_SESSION_BRIDGE_ERROR",
                      "Timed out reading desktop session pipe",
                      true},
        ProtocolFault{"attach_garbage",
                      {kFirstSilent, "on connection 1 after 0 ms garbage"},
                      false,
                      "",
                      "INVALID_PROTOBUF_PAYLOAD",
                      "Could not parse desktop session protobuf payload",
                      false},
        ProtocolFault{"attach_announces_16MiB_plus_1",
                      {kFirstSilent, "on connection 1 after 0 ms oversized"},
                      false,
                      "",
                      "INVALID_PROTOBUF_PAYLOAD",
                      "Desktop session frame length is invalid",
                      false},
        ProtocolFault{"attach_never_answered",
                      {kFirstSilent},
                      false,
                      "",
                      "DESKTOP_SESSION_REQUIRED",
                      "Desktop session attach timed out",
                      true}),
    [](const ::testing::TestParamInfo<ProtocolFault>& info) { return std::string(info.param.name); });

// ---- a desktop that never answers a command -----------------------------------

TEST_F(DesktopFault, ACommandNeverAnsweredFailsAtItsDeadlineAndTheSessionStays) {
    start_sim({"result 1 drop"});
    make_client(std::make_unique<ShortStallPlatform>(), "command_never_answered");
    DesktopSessionOptions o = options();
    o.command_timeout_ms = 300;
    ASSERT_TRUE(client_->attach(o));
    ASSERT_TRUE(poll_until([&] { return client_->is_attached(); })) << describe(events_);

    const auto sent_at = Clock::now();
    const std::string dropped = client_->send_command(command_type::kPingDesktopSession, 0, "", "", {});
    ASSERT_FALSE(dropped.empty());
    const auto completed = [&](const std::string& id) {
        return [this, id] {
            return seen([&](const DesktopSessionEvent& e) {
                return e.kind == Kind::command_completed && e.result.request_id == id;
            });
        };
    };
    ASSERT_TRUE(poll_until(completed(dropped))) << describe(events_);
    EXPECT_GE(Clock::now() - sent_at, std::chrono::milliseconds(o.command_timeout_ms));
    const auto results = of_kind(Kind::command_completed);
    ASSERT_EQ(results.size(), 1u) << describe(events_);
    EXPECT_FALSE(results[0].result.success);
    EXPECT_EQ(results[0].result.code, "DESKTOP_SESSION_REQUIRED");
    EXPECT_EQ(results[0].result.message, "Desktop session command timed out");

    // The session itself is fine: the next command is answered in it.
    const std::string answered = client_->send_command(command_type::kPingDesktopSession, 0, "", "", {});
    ASSERT_FALSE(answered.empty());
    ASSERT_TRUE(poll_until(completed(answered))) << describe(events_);
    const auto last = of_kind(Kind::command_completed).back();
    EXPECT_TRUE(last.result.success) << last.result.code << " " << last.result.message;
    EXPECT_TRUE(of_kind(Kind::detached).empty()) << describe(events_);
    EXPECT_TRUE(of_kind(Kind::error).empty()) << describe(events_);
    EXPECT_EQ(of_kind(Kind::attached).size(), 1u);
    meter_->report_and_check();
}

// ---- stopping while the desktop stalls -------------------------------------------

// With the product's own 5 s limit, a desktop that stops inside a frame must
// not hold up a game that disconnects: the worker's wait is cancelled.
TEST_F(DesktopFault, DisconnectDuringAStalledFrameReturnsAtOnce) {
    start_sim({"after 1 commands partial-frame"});
    make_client(create_desktop_platform(), "disconnect_during_stall");
    ASSERT_TRUE(client_->attach(options()));
    ASSERT_TRUE(poll_until([&] { return client_->is_attached(); })) << describe(events_);
    const std::string id = client_->send_command(command_type::kPingDesktopSession, 0, "", "", {});
    ASSERT_FALSE(id.empty());
    // The partial frame follows the result directly; the worker, which wakes
    // on arriving bytes, is then inside that frame.
    ASSERT_TRUE(poll_until([&] {
        return !of_kind(Kind::command_completed).empty() &&
               sim_log().find("sent a frame header and part of its payload") != std::string::npos;
    })) << describe(events_)
        << "\n"
        << sim_log();

    const auto started = Clock::now();
    client_->disconnect();
    const auto took = Clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(1000))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(client_->connection_state(), static_cast<int32_t>(State::disconnected));
    poll();
    // Stopped, not timed out: no error, no detach.
    EXPECT_TRUE(of_kind(Kind::error).empty()) << describe(events_);
    EXPECT_TRUE(of_kind(Kind::detached).empty()) << describe(events_);
    EXPECT_TRUE(events_.back().kind == Kind::state_changed &&
                events_.back().state == static_cast<int32_t>(State::disconnected))
        << describe(events_);
    meter_->report_and_check();
}

}  // namespace
}  // namespace zeq::desktop
