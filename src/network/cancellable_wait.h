#pragma once

// How the socket layers wait when a caller passed a cancel signal: in short
// slices, looking at the signal before each one, so that whoever raises it
// (closing the game, from another thread) ends a blocking connect or
// handshake within a slice instead of the transports' time-outs.

#include <functional>

#include "platform/cancel_signal.h"

namespace zeq::network {

// The longest single wait between two looks at the signal.
inline constexpr int kCancelSliceMs = 25;

enum class CancellableWait { ready, timed_out, cancelled };

// Waits for a socket in slices, looking at `cancel` before each one.
// `wait_slice(ms)` waits once for at most `ms` milliseconds and returns true
// when the socket is ready (an error counts as ready: the call that follows
// reports it). `limit_ms` below 0 waits for as long as it takes.
CancellableWait wait_in_slices(const platform::CancelSignal& cancel, int limit_ms,
                               const std::function<bool(int)>& wait_slice);

}  // namespace zeq::network
