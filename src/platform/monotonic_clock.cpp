/*
 * Reads std::chrono::steady_clock and returns its count since that clock's epoch in nanoseconds.
 */
#include "platform/monotonic_clock.h"

#include <chrono>

namespace zeq::platform {

int64_t monotonic_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zeq::platform
