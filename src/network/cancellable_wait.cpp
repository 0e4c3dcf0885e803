#include "network/cancellable_wait.h"

#include <algorithm>
#include <chrono>

namespace zeq::network {

CancellableWait wait_in_slices(const platform::CancelSignal& cancel, int limit_ms,
                               const std::function<bool(int)>& wait_slice) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    for (;;) {
        if (cancel.raised()) {
            return CancellableWait::cancelled;
        }
        int slice_ms = kCancelSliceMs;
        if (limit_ms >= 0) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (elapsed >= limit_ms) {
                return CancellableWait::timed_out;
            }
            slice_ms = static_cast<int>(std::min<long long>(slice_ms, limit_ms - elapsed));
        }
        if (wait_slice(slice_ms)) {
            // A cancel raised during the last slice still wins: the caller
            // asked to stop, whatever the socket has to offer.
            return cancel.raised() ? CancellableWait::cancelled : CancellableWait::ready;
        }
    }
}

}  // namespace zeq::network
