/*
 * Decides whether memory samples show steady growth rather than warm-up. floor_of() reduces the
 * samples to the lowest of each run of limits.floor_of. judge_memory_trend() splits those points
 * at the half-way time and fits a least-squares line to each half with fit(). It calls the memory
 * growing only if the late slope and the late rise both clear their limits and the late rise beats
 * a share of the early one. Too few points, or a half with no time span, leaves the trend
 * unjudged. describe_trend() turns the result into one line for a report.
 */
#include "memory_trend.h"

#include <algorithm>
#include <cstdio>

namespace zeq::soak {
namespace {

// The fitted slope times the span gives the rise over that stretch.
struct LineFit {
    double slope = 0;  // KiB per minute
    double span = 0;   // minutes from the first sample to the last
};

// Least squares over [begin, end); at least two samples at different times.
LineFit fit(std::vector<MemorySample>::const_iterator begin, std::vector<MemorySample>::const_iterator end) {
    // Dividing each term by count builds the means in a single pass.
    const double count = static_cast<double>(end - begin);
    double mean_t = 0;
    double mean_v = 0;
    for (auto it = begin; it != end; ++it) {
        mean_t += it->minutes / count;
        mean_v += static_cast<double>(it->kib) / count;
    }
    double covariance = 0;
    double variance = 0;
    for (auto it = begin; it != end; ++it) {
        const double dt = it->minutes - mean_t;
        covariance += dt * (static_cast<double>(it->kib) - mean_v);
        variance += dt * dt;
    }
    LineFit line;
    // Zero variance means every sample has the same time; the slope then stays 0 rather than
    // dividing by zero.
    line.slope = variance > 0 ? covariance / variance : 0;
    // Last time minus first, taken from the raw ends rather than the fitted line.
    line.span = (end - 1)->minutes - begin->minutes;
    return line;
}

// The lowest of every `group` samples in a row, at the middle of their times;
// a last group that is not full is left out.
std::vector<MemorySample> floor_of(const std::vector<MemorySample>& samples, size_t group) {
    std::vector<MemorySample> points;
    // A group of 0 is treated as 1, which keeps every sample and also keeps the loop from never
    // advancing.
    group = std::max<size_t>(group, 1);
    for (size_t first = 0; first + group <= samples.size(); first += group) {
        // Times 0, 1, 2, 3 give a point at 1.5 minutes holding the smallest of the four kib
        // values.
        MemorySample point{(samples[first].minutes + samples[first + group - 1].minutes) / 2, samples[first].kib};
        for (size_t i = first + 1; i < first + group; ++i) {
            point.kib = std::min(point.kib, samples[i].kib);
        }
        points.push_back(point);
    }
    return points;
}

}  // namespace

MemoryTrend judge_memory_trend(const std::vector<MemorySample>& samples, const TrendLimits& limits) {
    MemoryTrend trend;
    const std::vector<MemorySample> points = floor_of(samples, limits.floor_of);
    // Each half needs at least two points for a line; with the default 4, eight floor points, or
    // 32 samples, are the fewest that can be judged.
    const size_t at_least = std::max<size_t>(limits.min_points_per_half, 2);
    if (points.size() < 2 * at_least) {
        return trend;
    }
    // Splits by time, not by count. Points at 1 through 8 minutes split at 4.5, giving 1–4 and
    // 5–8.
    const double half_way = (points.front().minutes + points.back().minutes) / 2;
    // The first point at or after the half-way time starts the second half.
    const auto second = std::lower_bound(points.begin(), points.end(), half_way,
                                         [](const MemorySample& s, double t) { return s.minutes < t; });
    // Uneven sampling can leave one half short even with enough points overall.
    if (static_cast<size_t>(second - points.begin()) < at_least ||
        static_cast<size_t>(points.end() - second) < at_least) {
        return trend;
    }
    const LineFit early = fit(points.begin(), second);
    const LineFit late = fit(second, points.end());
    // A half whose points all share one time has no span to rise over.
    if (early.span <= 0 || late.span <= 0) {
        return trend;
    }
    trend.judged = true;
    trend.slope_kib_per_minute = late.slope;
    // For example, a slope of 500 KiB/min over 4 minutes is a 2000 KiB rise.
    trend.first_half_growth_kib = early.slope * early.span;
    trend.second_half_growth_kib = late.slope * late.span;
    // Settling memory rose early and grows little now; a leak grows on.
    trend.growing =
        trend.slope_kib_per_minute > limits.slope_kib_per_minute &&
        trend.second_half_growth_kib > limits.second_half_min_kib &&
        trend.second_half_growth_kib > limits.second_half_share * std::max(trend.first_half_growth_kib, 0.0);
    // Growing needs all three. Early +4000 and late slope 1000 over 3 min (+3000) clear 256/min,
    // 1024 KiB and half of 4000. A late slope of 300 over the same 3 min (+900) fails the 1024 KiB
    // floor. A first half that fell is taken as 0 growth, so any late rise beats the share.
    return trend;
}

// The outputs are written only when the function returns true.
bool quiet_point_totals(const std::vector<MemorySample>& samples, long& first_kib, long& middle_kib, long& last_kib) {
    if (samples.empty()) {
        return false;
    }
    first_kib = samples.front().kib;
    // The upper middle for an even count: 4 samples give index 2, and 5 give index 2 as well.
    middle_kib = samples[samples.size() / 2].kib;
    last_kib = samples.back().kib;
    return true;
}

std::string describe_trend(const MemoryTrend& trend, const TrendLimits& limits) {
    if (!trend.judged) {
        return "too few samples to judge the trend";
    }
    // snprintf cuts the text to fit these 256 bytes rather than overrun them.
    char text[256];
    std::snprintf(text, sizeof text,
                  "%+.1f KiB/min over the second half (limit %.0f), %+.0f KiB in the first half, %+.0f KiB in the "
                  "second (limit %.0f %% of the first and %.0f KiB)",
                  trend.slope_kib_per_minute, limits.slope_kib_per_minute, trend.first_half_growth_kib,
                  trend.second_half_growth_kib, limits.second_half_share * 100, limits.second_half_min_kib);
    return text;
}

}  // namespace zeq::soak
