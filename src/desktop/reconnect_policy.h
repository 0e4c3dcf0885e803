#pragma once

#include <chrono>

namespace zeq::desktop {

// How long the session client waits before it tries to connect again.
//
// Every wait is kWait, except after a launch: the desktop is launched at most
// once per attach, after the first attempt that did not end in a session, and
// when the launch started it the next kFastWaitsAfterLaunch waits are
// kFastWait, so the game attaches soon after the desktop is up. Nothing
// starts the count over while the worker runs (not even a session that was
// attached in between); each attach makes a policy of its own.
class ReconnectPolicy {
public:
    static constexpr std::chrono::milliseconds kFastWait{500};
    static constexpr std::chrono::milliseconds kWait{2000};
    static constexpr int kFastWaitsAfterLaunch = 10;

    explicit ReconnectPolicy(bool launch_allowed) : launch_allowed_(launch_allowed) {}

    // True while the desktop may be launched and no launch was tried yet.
    bool launch_due() const { return launch_allowed_ && !launch_tried_; }
    // A launch was tried; `started`: it started the desktop.
    void record_launch(bool started);
    // The wait before the next attempt; uses up one of the fast waits.
    std::chrono::milliseconds next_wait();

private:
    bool launch_allowed_;
    bool launch_tried_ = false;
    int fast_waits_left_ = 0;
};

}  // namespace zeq::desktop
