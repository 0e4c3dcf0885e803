#include <chrono>

#include "network/peer_packet_session.h"

namespace zeq::network {

// steady_clock is the performance counter on Windows and CLOCK_MONOTONIC on POSIX.
int64_t monotonic_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zeq::network
