#pragma once

// Whether a process's memory keeps growing, judged from samples taken
// through the run rather than only from where it started and ended. Memory
// that settles (warm-up, buffers grown to the largest packet, allocator
// caches) rises early and then stays; a leak keeps rising at the same pace,
// so the second half of the run grows about as fast as the first. A total
// bound alone lets a slow leak through any run short enough.
//
// A sample can land while a multi-MiB packet is on its way through the
// process; such spikes come and go. A leak raises the floor under them, so
// the trend is fitted to the lowest sample of each few in a row.

#include <string>
#include <vector>

namespace zeq::soak {

struct MemorySample {
    double minutes = 0;  // since the run started
    long kib = 0;        // VmRSS
};

struct TrendLimits {
    // The second half grows faster than this (least-squares slope)...
    double slope_kib_per_minute = 256;
    // ...and by more than this share of what the first half grew...
    double second_half_share = 0.5;
    // ...and by more than this much: in a run of a minute or two the
    // sanitizer's and the allocator's warm-up alone rise that fast.
    double second_half_min_kib = 1024;
    // The floor: the lowest of this many samples in a row.
    size_t floor_of = 4;
    // Fewer floor points than this in either half: too few to tell.
    size_t min_points_per_half = 4;
};

// For a series taken only at quiet points (a few, each without anything in
// flight): every sample counts, three a half are enough. The second half
// must rise by 2 MiB: what a quiet point finds still moves by a MiB or two
// (a receive buffer grown for a burst, the ledger's records), where a leak
// of 1 MiB a minute rises by more than 4 MiB in the second half of a
// 10-minute run.
inline TrendLimits quiet_point_limits() {
    TrendLimits limits;
    limits.floor_of = 1;
    limits.min_points_per_half = 3;
    limits.second_half_min_kib = 2048;
    return limits;
}

struct MemoryTrend {
    bool judged = false;                // enough samples to tell
    double slope_kib_per_minute = 0;    // fitted over the second half
    double first_half_growth_kib = 0;   // fitted rise over the first half
    double second_half_growth_kib = 0;  // fitted rise over the second half
    bool growing = false;
};

// Takes the floor of `samples` (in time order), splits it at the half-way
// time between its first and last point, fits a straight line to each half
// (least squares) and compares the rises.
MemoryTrend judge_memory_trend(const std::vector<MemorySample>& samples, const TrendLimits& limits = {});

// The first, middle and last sample of a series taken at quiet points: what
// the total bound compares for such a series, so that an end (or a start)
// that did not settle, with packets still on their way, is not taken for
// growth. False for an empty series.
bool quiet_point_totals(const std::vector<MemorySample>& samples, long& first_kib, long& middle_kib, long& last_kib);

// "+1024.0 KiB/min over the second half (limit 256), +4700 KiB in the first
// half, +6100 KiB in the second": for a failure report.
std::string describe_trend(const MemoryTrend& trend, const TrendLimits& limits = {});

}  // namespace zeq::soak
