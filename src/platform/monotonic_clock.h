#pragma once

// The monotonic clock every timer of the library reads, in nanoseconds, and
// the shape in which a session takes it (so that tests can move a fake one
// by hand).

#include <cstdint>
#include <functional>

namespace zeq::platform {

// steady_clock: the performance counter on Windows, CLOCK_MONOTONIC on POSIX.
int64_t monotonic_clock_ns();

using MonotonicClock = std::function<int64_t()>;

}  // namespace zeq::platform
