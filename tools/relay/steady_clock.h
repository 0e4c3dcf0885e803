#pragma once

#include <chrono>
#include <cstdint>

namespace zeq::relay {

// Milliseconds on the monotonic clock: the relay's deadlines and rate limits.
inline int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zeq::relay
