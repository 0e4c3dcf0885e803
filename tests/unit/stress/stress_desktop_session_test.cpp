// Races between the engine thread and the session worker: attach and
// disconnect at every point of a connection while the desktop comes and
// goes, and a client destroyed while its worker connects or waits to retry.
// Each round checks that the stop is prompt and leaves nothing behind.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_session_client.h"
#include "support/memory_desktop_platform.h"
#include "support/memory_pipe.h"
#include "support/scripted_desktop.h"

namespace zeq::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = DesktopConnectionState;
using Kind = DesktopSessionEventKind;
using testing::attached_message;
using testing::describe;

constexpr const char* kEndpoint = "zeq-test-desktop";
// A stop must end every wait at once; this only bounds a stop that hangs.
constexpr auto kPromptStop = 3s;

// Long enough that a connect or attach which misses the stop would sit far
// beyond kPromptStop.
DesktopSessionOptions stress_options() {
    DesktopSessionOptions o;
    o.app_id = 4242;
    o.executable_path = "/games/demo/demo";
    o.attach_timeout_ms = 8000;
    return o;
}

std::unique_ptr<MemoryDesktopPlatform> quiet_platform(std::shared_ptr<MemoryPipeNetwork> network) {
    auto platform = std::make_unique<MemoryDesktopPlatform>(std::move(network), kEndpoint);
    // A launch that "succeeds" keeps retry waits at 500 ms.
    platform->set_launch_handler([](const DesktopSessionOptions&, SdkError&) { return true; });
    return platform;
}

// Waits (briefly, without asserting) until the worker reached one of `states`.
void wait_for_any_state(const DesktopSessionClient& client, std::vector<State> states,
                        std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        for (State state : states) {
            if (client.connection_state() == static_cast<int32_t>(state)) {
                return;
            }
        }
        std::this_thread::yield();
    }
}

bool wait_for_transports(const MemoryDesktopPlatform& platform, int count) {
    const auto deadline = Clock::now() + testing::kGenerous;
    while (platform.transports_created() < count) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A desktop that plays a different part on every connection: it hangs up
// during the attach, accepts and later detaches, or accepts and stays; now
// and then it stops listening for a moment.
class FlappingDesktop {
public:
    explicit FlappingDesktop(std::shared_ptr<MemoryPipeNetwork> network)
        : network_(std::move(network)), thread_([this] { run(); }) {}

    ~FlappingDesktop() {
        done_ = true;
        thread_.join();
    }

    int sessions_accepted() const { return accepted_.load(); }

private:
    void run() {
        std::mt19937 random(20261213u);
        while (!done_) {
            network_->listen(kEndpoint);
            std::unique_ptr<MemoryPipeEnd> end = network_->accept(kEndpoint, 20ms);
            if (random() % 5 == 0) {
                network_->stop_listening(kEndpoint);
            }
            if (!end) {
                continue;
            }
            switch (random() % 3) {
            case 0:
                break;  // hangs up before any answer
            case 1:
                if (answer_attach(*end)) {
                    std::vector<uint8_t> ignored;
                    end->read_frame(ignored, std::chrono::milliseconds(random() % 15));
                }
                break;  // detaches
            default:
                if (answer_attach(*end)) {
                    end->wait_closed(1s);
                }
                break;
            }
            end->close();
        }
        network_->stop_listening(kEndpoint);
    }

    bool answer_attach(MemoryPipeEnd& end) {
        std::vector<uint8_t> request;
        if (!end.read_frame(request, 500ms)) {
            return false;
        }
        const std::string bytes = attached_message().SerializeAsString();
        if (!end.write_frame(std::vector<uint8_t>(bytes.begin(), bytes.end()))) {
            return false;
        }
        ++accepted_;
        return true;
    }

    std::shared_ptr<MemoryPipeNetwork> network_;
    std::atomic<bool> done_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST(DesktopSessionStress, AttachAndDisconnectAtEveryPointWhileTheDesktopFlaps) {
    auto network = MemoryPipeNetwork::create();
    DesktopSessionClient client(quiet_platform(network));
    FlappingDesktop desktop(network);
    std::mt19937 random(7u);
    int attached_rounds = 0;

    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(client.attach(stress_options()));
        switch (random() % 4) {
        case 0:
            break;  // the worker has barely started
        case 1:
            wait_for_any_state(client, {State::connecting, State::attaching}, 100ms);
            break;
        case 2:
            wait_for_any_state(client, {State::attaching, State::attached, State::retry_wait}, 150ms);
            break;
        default:
            wait_for_any_state(client, {State::attached, State::retry_wait}, 200ms);
            break;
        }
        attached_rounds += client.is_attached() ? 1 : 0;

        const auto started = Clock::now();
        client.disconnect();
        ASSERT_LT(Clock::now() - started, kPromptStop) << "disconnect waited for the worker's timeout";

        EXPECT_EQ(client.connection_state(), static_cast<int32_t>(State::disconnected));
        EXPECT_FALSE(client.is_attached());
        EXPECT_TRUE(client.current_session().desktop_session_id.empty());
        const std::vector<DesktopSessionEvent> events = client.drain_events();
        ASSERT_GE(events.size(), 2u) << describe(events);
        // The round ends with exactly one stop: "disconnect-requested", then
        // "disconnected" as the very last event.
        int stop_requests = 0;
        for (const DesktopSessionEvent& event : events) {
            stop_requests +=
                event.kind == Kind::state_changed && event.state == static_cast<int32_t>(State::disconnect_requested);
        }
        EXPECT_EQ(stop_requests, 1) << describe(events);
        EXPECT_EQ(events.back().kind, Kind::state_changed) << describe(events);
        EXPECT_EQ(events.back().state, static_cast<int32_t>(State::disconnected)) << describe(events);
        EXPECT_EQ(events.back().reason, "disconnected");
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // The rounds did reach a live session now and then, not only the early stops.
    EXPECT_GT(desktop.sessions_accepted(), 0);
    EXPECT_GT(attached_rounds, 0);
}

// A desktop that accepts every connection and hangs up at once, so the
// worker goes round connect -> attach fails -> retry wait.
class HangingUpDesktop {
public:
    explicit HangingUpDesktop(std::shared_ptr<MemoryPipeNetwork> network)
        : network_(std::move(network)), thread_([this] { run(); }) {}
    ~HangingUpDesktop() {
        done_ = true;
        thread_.join();
    }

private:
    void run() {
        network_->listen(kEndpoint);
        while (!done_) {
            std::unique_ptr<MemoryPipeEnd> end = network_->accept(kEndpoint, 20ms);
            if (end) {
                end->close();
            }
        }
        network_->stop_listening(kEndpoint);
    }

    std::shared_ptr<MemoryPipeNetwork> network_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Where the worker is when its client goes away.
enum class Moment { at_once, connecting, retry_wait, second_attempt };

struct DestroyCase {
    const char* name;
    bool desktop_present;  // false: every connect blocks until its time-out
    Moment moment;
};

class DesktopSessionDestroyStress : public ::testing::TestWithParam<DestroyCase> {};

TEST_P(DesktopSessionDestroyStress, ClientDestroyedWhileItsWorkerRetries) {
    const DestroyCase& c = GetParam();
    auto network = MemoryPipeNetwork::create();
    std::unique_ptr<HangingUpDesktop> desktop;
    if (c.desktop_present) {
        desktop = std::make_unique<HangingUpDesktop>(network);
    }
    const int rounds = c.moment == Moment::second_attempt ? 4 : 40;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto platform = quiet_platform(network);
        MemoryDesktopPlatform* counters = platform.get();
        auto client = std::make_unique<DesktopSessionClient>(std::move(platform));
        ASSERT_TRUE(client->attach(stress_options()));
        switch (c.moment) {
        case Moment::at_once:
            break;
        case Moment::connecting:
            // The worker has its transport and is about to connect with it.
            ASSERT_TRUE(wait_for_transports(*counters, 1));
            break;
        case Moment::retry_wait:
            ASSERT_TRUE(testing::wait_for_connection_state(*client, State::retry_wait));
            break;
        case Moment::second_attempt:
            // After the first 500 ms retry wait, as the next attempt starts.
            ASSERT_TRUE(wait_for_transports(*counters, 2));
            break;
        }
        const auto started = Clock::now();
        client.reset();
        ASSERT_LT(Clock::now() - started, kPromptStop) << "the destructor waited for the worker's timeout";
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, DesktopSessionDestroyStress,
                         ::testing::Values(DestroyCase{"NoDesktopAtOnce", false, Moment::at_once},
                                           DestroyCase{"NoDesktopWhileConnecting", false, Moment::connecting},
                                           DestroyCase{"HangUpAtOnce", true, Moment::at_once},
                                           DestroyCase{"HangUpWhileConnecting", true, Moment::connecting},
                                           DestroyCase{"HangUpDuringRetryWait", true, Moment::retry_wait},
                                           DestroyCase{"HangUpDuringSecondAttempt", true, Moment::second_attempt}),
                         [](const ::testing::TestParamInfo<DestroyCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zeq::desktop
