#pragma once

// The summary table at the end of a soak run, and the memory rule.

#include <cstdint>
#include <string>
#include <vector>

#include "delivery_ledger.h"
#include "desktop_cycler.h"
#include "memory_trend.h"
#include "soak_player.h"

namespace zeq::soak {

// Memory is flat when VmRSS grew by no more than the larger of a quarter of
// its value after warm-up and 16 MiB, and its trend (memory_trend.h, from
// the samples taken through the play) does not keep rising. The total bound
// is generous on purpose: allocators keep freed memory, buffers grow to the
// largest packet seen, and the sanitizer's quarantine holds freed blocks.
// The trend catches the slow leak that stays under it for a short run.
long rss_growth_limit_kib(long start_kib);

struct MemoryRow {
    std::string process;
    long start_kib = -1;                // after warm-up
    long middle_kib = -1;               // half-way
    long end_kib = -1;                  // at the end of play, a quiet point
    std::vector<MemorySample> samples;  // from warm-up to the end of play, or its quiet points
    MemoryTrend trend;                  // of `samples`, set at the end
    bool quiet_points = false;          // `samples` are taken at quiet points only
    bool judged = true;                 // false: shown, not judged
    bool within_total() const;
    bool flat() const { return within_total() && !trend.growing; }
};

// The soak's own process at the three samples (start, middle, end): VmRSS
// as found, and the ledger's kept packet records.
struct HeapSamples {
    long rss_found_kib[3] = {-1, -1, -1};  // before free heap went back to the system
    long ledger_entries[3] = {-1, -1, -1};
};

struct SoakSummary {
    int seconds = 0;
    uint64_t seed = 0;
    double play_seconds = 0;
    double drain_seconds = 0;
    ModeCounts modes[3];
    ReliableCounts reliable;
    PlayerStats players;  // summed over all players
    uint64_t regroups = 0;
    DesktopStats desktop;
    uint64_t tickets_forwarded = 0;
    uint64_t tickets_reissued = 0;
    uint64_t lulls = 0;            // quiet points: play paused until nothing was in flight
    uint64_t lulls_unsettled = 0;  // of them, still not quiet at their limit
    uint64_t lull_regroups = 0;    // rooms regrouped in a lull for a player left without the nonce
    std::vector<MemoryRow> memory;
    HeapSamples heap;
    std::vector<std::string> failures;
    size_t failure_total = 0;
};

std::string format_summary(const SoakSummary& summary);

}  // namespace zeq::soak
