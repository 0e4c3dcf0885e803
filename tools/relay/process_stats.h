#pragma once

// What the process itself costs: CPU time and resident memory, for /metrics.

#include <cstdint>

namespace zeq::relay {

struct ProcessStats {
    double cpu_seconds = 0;  // user + system
    uint64_t resident_bytes = 0;
};

// False when the system does not tell.
bool read_process_stats(ProcessStats& out);

}  // namespace zeq::relay
