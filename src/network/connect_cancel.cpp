/*
 * Lets a thread bind a cancel flag for its own blocking socket calls, and provides the sliced wait
 * those calls use to notice the flag.
 */
#include "network/connect_cancel.h"

#include <algorithm>
#include <chrono>

namespace zeq::network {
namespace {

// One pointer per thread; each ScopedConnectCancel saves the old value and puts it back, so scopes
// nest like a stack.
thread_local const ConnectCancel* bound_cancel = nullptr;

}  // namespace

// The release store pairs with the acquire load in raised(), so a waiting thread that sees the
// flag also sees writes made before it was raised.
void ConnectCancel::raise() { raised_.store(true, std::memory_order_release); }

void ConnectCancel::clear() { raised_.store(false, std::memory_order_release); }

bool ConnectCancel::raised() const { return raised_.load(std::memory_order_acquire); }

ScopedConnectCancel::ScopedConnectCancel(const ConnectCancel& cancel) : previous_(bound_cancel) {
    bound_cancel = &cancel;
}

ScopedConnectCancel::~ScopedConnectCancel() { bound_cancel = previous_; }

const ConnectCancel* current_connect_cancel() { return bound_cancel; }

CancellableWait wait_in_slices(const ConnectCancel& cancel, int limit_ms,
                               const std::function<bool(int)>& wait_slice) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    for (;;) {
        if (cancel.raised()) {
            return CancellableWait::cancelled;
        }
        int slice_ms = kConnectCancelSliceMs;
        if (limit_ms >= 0) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (elapsed >= limit_ms) {
                return CancellableWait::timed_out;
            }
            // Slices shrink to the time left: with limit_ms 60 the waits are 25, 25 and then 10
            // ms, after which the elapsed check returns timed_out.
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
