/*
 * Runs attach/command/detach cycles against the desktop session endpoint on a thread of its own,
 * so they overlap the rest of the soak. start() launches run(), which loops until stop_ is set.
 * Each pass waits for the attached event, sends 2 to 6 randomly chosen commands once, and waits
 * until every one of them has a successful result. It then disconnects and pauses for a few
 * frames. Any problem is reported through the ledger's fail() and ends the thread. The counters in
 * stats_ are written only by that thread, so they are read after stop().
 */
#include "desktop_cycler.h"

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "desktop/desktop_platform.h"
#include "desktop/desktop_session_client.h"
#include "desktop/desktop_types.h"

namespace zeq::soak {
namespace {

using desktop::DesktopSessionClient;
using desktop::DesktopSessionEvent;
using desktop::DesktopSessionEventKind;
using Clock = std::chrono::steady_clock;

// How long a cycle may wait for the attach, and then for all results counted from the moment they
// were sent.
constexpr auto kWait = std::chrono::seconds(10);
// The sleep between drains, standing in for one game frame.
constexpr auto kFrame = std::chrono::milliseconds(5);
// Cycles run on one client object before it is replaced with a new one.
constexpr uint64_t kCyclesPerClient = 8;
constexpr int kAchievementKeys = 8;  // the sim keeps what it is told: a fixed set keeps it small

// One request with the four fields send_command() is given.
struct Command {
    int32_t type = 0;
    int32_t capability = 0;
    std::string value;
    std::string json;
};

}  // namespace

DesktopCycler::DesktopCycler(std::string endpoint, uint64_t seed, DeliveryLedger& failures)
    : endpoint_(std::move(endpoint)), random_(seed), failures_(failures) {}

// Joins the thread before the members it uses are destroyed.
DesktopCycler::~DesktopCycler() { stop(); }

// Must be called once: assigning over a thread that is still joinable calls std::terminate.
void DesktopCycler::start() {
    thread_ = std::thread([this] { run(); });
}

// The inner wait never reads stop_, so a stop can take up to one 10 s wait plus one pause before
// the join returns.
void DesktopCycler::stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Only this thread touches client, random_ and stats_ while it runs.
void DesktopCycler::run() {
    desktop::DesktopSessionOptions options;
    options.environment = "dev";  // honours the endpoint override
    options.pipe_endpoint_override = endpoint_;
    options.app_id = 4242;
    options.executable_path = "/games/soak/soak";
    // Only an already running simulator on the endpoint can answer.
    options.launch_desktop_if_needed = false;

    std::unique_ptr<DesktopSessionClient> client;
    // Numbers the cycle from 1 and reports through the shared ledger's failure list.
    const auto fail = [this](const std::string& what) {
        failures_.fail("desktop cycle " + std::to_string(stats_.cycles + 1) + ": " + what);
    };
    // Uniform over 0..count-1, so pick(5) yields 0 to 4.
    const auto pick = [this](int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); };
    while (!stop_) {
        // A client is created on the first pass and whenever the completed count is 0, 8, 16 and
        // so on, so each client serves eight cycles.
        if (!client || stats_.cycles % kCyclesPerClient == 0) {
            client.reset();
            client = std::make_unique<DesktopSessionClient>(desktop::create_desktop_platform());
            ++stats_.clients;
        }
        // A refused attach ends the thread after one report; no later cycle is tried.
        if (!client->attach(options)) {
            fail("attach was refused");
            return;
        }
        // Attached, then every command's result; an error event on the way fails the cycle.
        bool attached = false;
        // Each command is entered as not done when sent. A result for an id that is missing or
        // already done is a failure, which catches stray and duplicate results.
        std::map<std::string, bool> waiting;  // request id -> done
        size_t done = 0;
        auto deadline = Clock::now() + kWait;
        bool sent = false;
        bool ok = true;
        // Runs until the attach is seen and every sent command is done, or until the first
        // failure. It cannot end with no commands, because at least two are sent once attached.
        while (ok && (!attached || done < waiting.size())) {
            for (const DesktopSessionEvent& event : client->drain_events()) {
                if (event.kind == DesktopSessionEventKind::attached) {
                    attached = true;
                } else if (event.kind == DesktopSessionEventKind::error) {
                    fail("error event " + event.error.code + ": " + event.error.message);
                    ok = false;
                } else if (event.kind == DesktopSessionEventKind::detached) {
                    fail("detached while attached: " + event.reason);
                    ok = false;
                } else if (event.kind == DesktopSessionEventKind::command_completed) {
                    auto found = waiting.find(event.result.request_id);
                    if (found == waiting.end() || found->second) {
                        fail("a result for an unknown or finished command " + event.result.request_id);
                        ok = false;
                    } else if (!event.result.success) {
                        fail("a command failed: " + event.result.code + " " + event.result.message);
                        ok = false;
                    } else {
                        found->second = true;
                        ++done;
                        ++stats_.commands;
                    }
                }
            }
            // Commands are sent only once per cycle, and only after the attached event.
            if (ok && attached && !sent) {
                sent = true;
                // 2 plus 0..4 gives 2 to 6 commands.
                const int count = 2 + pick(5);
                for (int i = 0; i < count; ++i) {
                    Command command;
                    const std::string key = "soak-" + std::to_string(pick(kAchievementKeys));
                    // Five kinds with equal odds; the default branch is pick value 4, the clear.
                    switch (pick(5)) {
                    case 0:
                        command = {desktop::command_type::kPingDesktopSession, 0, "", ""};
                        break;
                    case 1:
                        command = {desktop::command_type::kUnlockAchievement, desktop::capability::kAchievements, key,
                                   ""};
                        break;
                    case 2:
                        command = {desktop::command_type::kReportAchievementProgress,
                                   desktop::capability::kAchievements, key,
                                   "{\"progressValue\":" + std::to_string(pick(100)) + "}"};
                        break;
                    case 3:
                        command = {desktop::command_type::kGetDesktopCapabilities, 0, "", ""};
                        break;
                    default:
                        command = {desktop::command_type::kClearAchievements, desktop::capability::kAchievements, "",
                                   ""};
                        break;
                    }
                    // An empty id means the client refused the command. The cycle stops sending,
                    // and its failure ends the thread.
                    const std::string id =
                        client->send_command(command.type, command.capability, command.value, command.json, {});
                    if (id.empty()) {
                        fail("command type " + std::to_string(command.type) + " was refused");
                        ok = false;
                        break;
                    }
                    waiting[id] = false;
                }
                // The wait restarts here, so the results get a full 10 s from sending and not just
                // what remains of the attach wait.
                deadline = Clock::now() + kWait;
            }
            if (ok && Clock::now() >= deadline) {
                fail(attached ? "command results missing after 10 s" : "not attached after 10 s");
                ok = false;
            }
            // Sleeps only if there is more to wait for, so the cycle ends as soon as the last
            // result is in.
            if (ok && (!attached || done < waiting.size())) {
                std::this_thread::sleep_for(kFrame);  // the game's frame, then drain again
            }
        }
        client->disconnect();
        // Drains what the disconnect produced, so a client reused by the next cycle starts with no
        // events left from this one.
        client->drain_events();
        if (!ok) {
            return;  // reported; one broken cycle says enough
        }
        // Counts only cycles that got every result.
        ++stats_.cycles;
        // A few frames of play before the next attach.
        const auto pause = std::chrono::milliseconds(20 + pick(80));
        // Checks stop_ each frame so stop() need not wait out the pause.
        for (const auto until = Clock::now() + pause; !stop_ && Clock::now() < until;) {
            std::this_thread::sleep_for(kFrame);
        }
    }
}

}  // namespace zeq::soak
