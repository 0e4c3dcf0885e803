// The soak's memory trend rule against synthetic VmRSS series: steady
// leaks of the size that once passed a 10-minute soak must fail, memory
// that settles after warm-up (or only jitters) must pass; the same for the
// few samples at quiet points that zeq-soak itself is judged by.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "memory_trend.h"

namespace zeq::soak {
namespace {

// A sample every `every_s` seconds from 10 % of the run to its end, as the
// soak takes them, with uniform jitter of +-`jitter_kib`; with `spike_kib`,
// a third of the samples land on up to that much more (a large packet on
// its way through).
std::vector<MemorySample> series(double run_minutes, double every_s, long jitter_kib,
                                 const std::function<double(double)>& kib_at, long spike_kib = 0) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<long> jitter(-jitter_kib, jitter_kib);
    std::uniform_int_distribution<long> spike(0, spike_kib);
    std::uniform_int_distribution<int> third(0, 2);
    std::vector<MemorySample> out;
    for (double t = run_minutes / 10; t <= run_minutes + 1e-9; t += every_s / 60) {
        const long extra = third(random) == 0 ? spike(random) : 0;
        out.push_back({t, static_cast<long>(kib_at(t)) + jitter(random) + extra});
    }
    return out;
}

struct TrendCase {
    const char* name;
    double run_minutes;
    long jitter_kib;
    std::function<double(double)> kib_at;  // minutes -> KiB
    bool growing;
    long spike_kib = 0;
};

class MemoryTrendCases : public ::testing::TestWithParam<TrendCase> {};

TEST_P(MemoryTrendCases, JudgesTheSecondHalf) {
    const TrendCase& c = GetParam();
    const MemoryTrend trend = judge_memory_trend(series(c.run_minutes, 5, c.jitter_kib, c.kib_at, c.spike_kib));
    ASSERT_TRUE(trend.judged);
    EXPECT_EQ(trend.growing, c.growing) << describe_trend(trend);
}

// The bridge simulator's leak as one 10-minute soak measured it: 26,544 KiB
// at 10 %, 31,228 half-way, 37,340 at the end.
double measured_bridge_leak(double t) {
    return t <= 5 ? 26544 + (t - 1) * (31228 - 26544) / 4.0 : 31228 + (t - 5) * (37340 - 31228) / 5.0;
}

const TrendCase kCases[] = {
    {"flat_with_jitter", 10, 600, [](double) { return 30000.0; }, false},
    {"flat_for_an_hour", 60, 600, [](double) { return 30000.0; }, false},
    // Rises by 6 MiB in the first two minutes, then stays.
    {"warm_up_then_flat", 10, 300, [](double t) { return 30000.0 + 6144 * std::min(t, 2.0) / 2; }, false},
    // Levels off: most of its growth is behind it half-way.
    {"settling", 10, 200, [](double t) { return 30000.0 + 12000 * (1 - std::exp(-t / 2)); }, false},
    {"slow_drift_under_the_bound", 30, 300, [](double t) { return 30000.0 + 64 * t; }, false},
    {"leak_1_mib_per_minute", 10, 600, [](double t) { return 30000.0 + 1024 * t; }, true},
    {"leak_1_mib_per_minute_30_minutes", 30, 600, [](double t) { return 30000.0 + 1024 * t; }, true},
    {"bridge_leak_as_measured", 10, 300, measured_bridge_leak, true},
    // Flat at first, then a leak sets in.
    {"leak_from_half_way", 10, 300, [](double t) { return 30000.0 + 1024 * std::max(t - 5, 0.0); }, true},
    // A warm-up rise and a leak under it: the leak still shows.
    {"warm_up_and_leak", 10, 300, [](double t) { return 30000.0 + 3072 * std::min(t, 2.0) / 2 + 1024 * t; }, true},
    // Packets of up to 8 MiB in flight at a third of the samples.
    {"flat_under_packet_spikes", 10, 300, [](double) { return 60000.0; }, false, 8192},
    {"leak_under_packet_spikes", 10, 300, [](double t) { return 60000.0 + 1024 * t; }, true, 8192},
};

INSTANTIATE_TEST_SUITE_P(Series, MemoryTrendCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TrendCase>& info) { return info.param.name; });

TEST(MemoryTrend, ReportsTheFittedSlopeAndRises) {
    const MemoryTrend trend = judge_memory_trend(series(10, 5, 0, [](double t) { return 20000.0 + 1024 * t; }));
    ASSERT_TRUE(trend.judged);
    EXPECT_NEAR(trend.slope_kib_per_minute, 1024, 1);
    // Each half spans a little under the 4.5 minutes of samples it has.
    for (const double rise : {trend.first_half_growth_kib, trend.second_half_growth_kib}) {
        EXPECT_GT(rise, 1024 * 3.5);
        EXPECT_LE(rise, 1024 * 4.5 + 1);
    }
}

// A sample a second through a 90-second run, as a short `make soak` takes
// them: the sanitizer's warm-up still rises by about a MiB a minute there,
// half of it in the second half. That is not a leak; the same rise kept up
// through ten minutes is.
TEST(MemoryTrend, AWarmUpRiseInAShortRunIsNotALeakButTheSameRiseKeptUpIs) {
    const auto rise = [](double t) { return 26000.0 + 1300 * t; };
    const MemoryTrend short_run = judge_memory_trend(series(1.5, 1, 100, rise));
    ASSERT_TRUE(short_run.judged);
    EXPECT_GT(short_run.slope_kib_per_minute, 256);
    EXPECT_FALSE(short_run.growing) << describe_trend(short_run);
    EXPECT_TRUE(judge_memory_trend(series(10, 1, 100, rise)).growing);
}

// zeq-soak carries the players' packets in flight, tens of MiB that come
// and go with the traffic, so it is sampled only at quiet points: play
// pauses until nothing is in flight at warm-up (10 %) and every tenth of the
// run after it (at most a minute apart, at least 15 s), and once more at
// the end, after the drain. `left_out` quiet points did not settle and are
// missing from the series.
std::vector<MemorySample> quiet_points(double run_minutes, long jitter_kib, const std::function<double(double)>& kib_at,
                                       int left_out = 0) {
    std::mt19937 random(20240612);
    std::uniform_int_distribution<long> jitter(-jitter_kib, jitter_kib);
    const double every = std::clamp(run_minutes / 10, 0.25, 1.0);
    std::vector<MemorySample> out;
    int skipped = 0;
    for (double t = run_minutes / 10; t < run_minutes; t += every) {
        if (skipped < left_out && t > run_minutes / 3) {
            ++skipped;
            continue;
        }
        out.push_back({t, static_cast<long>(kib_at(t)) + jitter(random)});
    }
    const double end = run_minutes + 0.3;  // the drain
    out.push_back({end, static_cast<long>(kib_at(end)) + jitter(random)});
    return out;
}

struct QuietCase {
    const char* name;
    double run_minutes;
    long jitter_kib;
    std::function<double(double)> kib_at;
    bool growing;
    int left_out = 0;
};

class QuietPointCases : public ::testing::TestWithParam<QuietCase> {};

TEST_P(QuietPointCases, JudgesTheSecondHalf) {
    const QuietCase& c = GetParam();
    const MemoryTrend trend =
        judge_memory_trend(quiet_points(c.run_minutes, c.jitter_kib, c.kib_at, c.left_out), quiet_point_limits());
    ASSERT_TRUE(trend.judged);
    EXPECT_EQ(trend.growing, c.growing) << describe_trend(trend, quiet_point_limits());
}

const QuietCase kQuietCases[] = {
    {"flat", 10, 512, [](double) { return 132000.0; }, false},
    {"flat_for_an_hour", 60, 512, [](double) { return 132000.0; }, false},
    // Buffers and caches reach their size by the second quiet point.
    {"warm_up_then_flat", 10, 256, [](double t) { return 132000.0 + 8192 * std::min(t, 2.0) / 2; }, false},
    {"settling", 10, 256, [](double t) { return 132000.0 + 12000 * (1 - std::exp(-t / 2)); }, false},
    {"leak_1_mib_per_minute", 10, 512, [](double t) { return 132000.0 + 1024 * t; }, true},
    {"leak_1_mib_per_minute_30_minutes", 30, 512, [](double t) { return 132000.0 + 1024 * t; }, true},
    {"leak_from_half_way", 10, 256, [](double t) { return 132000.0 + 1024 * std::max(t - 5, 0.0); }, true},
    {"warm_up_and_leak", 10, 256, [](double t) { return 132000.0 + 8192 * std::min(t, 2.0) / 2 + 1024 * t; }, true},
    // zeq-soak's heap in use: a few MiB that still move by a MiB or so
    // from one quiet point to the next (a 10-minute run went 5.3, 3.2 and
    // 4.8 MiB at start, middle and end).
    {"small_heap_moving_by_a_mib", 10, 1024, [](double) { return 5000.0; }, false},
    {"leak_on_a_small_heap", 10, 1024, [](double t) { return 5000.0 + 1024 * t; }, true},
    // Two quiet points that did not settle are left out: still judged.
    {"leak_with_points_left_out", 10, 512, [](double t) { return 132000.0 + 1024 * t; }, true, 2},
    {"flat_with_points_left_out", 10, 512, [](double) { return 132000.0; }, false, 2},
};

INSTANTIATE_TEST_SUITE_P(QuietPoints, QuietPointCases, ::testing::ValuesIn(kQuietCases),
                         [](const ::testing::TestParamInfo<QuietCase>& info) { return info.param.name; });

TEST(MemoryTrend, TooFewSamplesAreNotJudged) {
    const std::vector<MemorySample> few = {{1, 1000}, {2, 5000}, {3, 9000}, {4, 13000}, {5, 17000}};
    const MemoryTrend trend = judge_memory_trend(few);
    EXPECT_FALSE(trend.judged);
    EXPECT_FALSE(trend.growing);
    EXPECT_FALSE(judge_memory_trend({}).judged);
}

TEST(MemoryTrend, QuietPointTotalsAreThoseOfTheQuietPointsThatSettled) {
    // The end lull ran out with a packet on its way and was left out: the
    // totals end at the last quiet point that settled.
    const std::vector<MemorySample> settled = {{1, 5000}, {3, 5200}, {5, 4800}, {7, 5100}, {9, 4900}};
    long first = 0, middle = 0, last = 0;
    ASSERT_TRUE(quiet_point_totals(settled, first, middle, last));
    EXPECT_EQ(first, 5000);
    EXPECT_EQ(middle, 4800);
    EXPECT_EQ(last, 4900);
    EXPECT_FALSE(quiet_point_totals({}, first, middle, last));
}

TEST(MemoryTrend, LimitsAreTheCallersToSet) {
    const auto slow = series(10, 5, 0, [](double t) { return 30000.0 + 100 * t; });
    TrendLimits strict;
    strict.slope_kib_per_minute = 50;
    strict.second_half_min_kib = 256;
    EXPECT_FALSE(judge_memory_trend(slow).growing);
    EXPECT_TRUE(judge_memory_trend(slow, strict).growing);
}

}  // namespace
}  // namespace zeq::soak
