/*
 * A started launch arms a count of short waits that next_wait then spends one at a time.
 */
#include "desktop/reconnect_policy.h"

namespace zeq::desktop {

void ReconnectPolicy::record_launch(bool started) {
    // Set even when the launch failed, so launch_due asks only once.
    launch_tried_ = true;
    if (started) {
        fast_waits_left_ = kFastWaitsAfterLaunch;
    }
}

std::chrono::milliseconds ReconnectPolicy::next_wait() {
    if (fast_waits_left_ > 0) {
        --fast_waits_left_;
        return kFastWait;
    }
    return kWait;
}

}  // namespace zeq::desktop
