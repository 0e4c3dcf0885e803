/*
 * Formats the end-of-soak summary as text, one row() per line: traffic per transfer mode, the
 * reliable-delivery accounting, player, ticket and desktop counters, a VmRSS table with a verdict
 * per process, heap samples and the failures. A process's memory is judged in two ways. Its total
 * growth must stay within rss_growth_limit_kib, and its trend must not be marked growing. The
 * limits printed in the legend come from a default TrendLimits, so they match the values the trend
 * check uses only when it uses the same defaults.
 */
#include "soak_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace zeq::soak {
namespace {

// Floor of the allowed VmRSS growth, in KiB (16 MiB).
constexpr long kFlatSlackKib = 16 * 1024;

// The attribute lets the compiler check each call's arguments against its format string.
std::string row(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string row(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf consumes args to measure the length, so a copy is needed for the second
    // call, which writes into the string. Passing size + 1 leaves room for the terminating nul. A
    // negative length yields only "\n".
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(&text[0], text.size() + 1, format, again);
    }
    va_end(again);
    return text + "\n";
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Indexed by transfer mode 0 to 2.
const char* kModeNames[3] = {"0 unreliable", "1 unreliable ordered", "2 reliable"};

}  // namespace

// A quarter of the start, but never less than the floor: a start of 200000 KiB allows 50000, and a
// start of 40000 allows 16384 rather than 10000.
long rss_growth_limit_kib(long start_kib) { return std::max(start_kib / 4, kFlatSlackKib); }

bool MemoryRow::within_total() const {
    // An unknown reading (0 or negative) fails the check. Starting at 40000 KiB and ending at
    // 56000 is within the limit, because the growth of 16000 is at most 16384.
    return start_kib > 0 && end_kib > 0 && end_kib - start_kib <= rss_growth_limit_kib(start_kib);
}

std::string format_summary(const SoakSummary& s) {
    std::string out;
    out +=
        row("zeq-soak: %d s asked (seed %llu): %.1f s of play, %.2f s of drain; 2 rooms of 4 players, "
            "1 desktop session",
            s.seconds, static_cast<unsigned long long>(s.seed), s.play_seconds, s.drain_seconds);
    out += row("%-22s %10s %12s %12s %14s", "transfer mode", "sent", "sent MiB", "received", "received MiB");
    for (int mode = 0; mode < 3; ++mode) {
        const ModeCounts& m = s.modes[mode];
        out += row("%-22s %10llu %12.1f %12llu %14.1f", kModeNames[mode], static_cast<unsigned long long>(m.sent),
                   mib(m.sent_bytes), static_cast<unsigned long long>(m.delivered), mib(m.delivered_bytes));
    }
    const ReliableCounts& r = s.reliable;
    out +=
        row("reliable, per receiver: %llu required, %llu of them delivered, %llu lost in flight across a "
            "leave (allowed), %llu lost; %llu not required but delivered; slowest required delivery %.2f s",
            static_cast<unsigned long long>(r.required), static_cast<unsigned long long>(r.required_delivered),
            static_cast<unsigned long long>(r.lost_in_flight), static_cast<unsigned long long>(r.lost),
            static_cast<unsigned long long>(r.not_required_delivered), static_cast<double>(r.max_latency_ns) / 1e9);
    const PlayerStats& p = s.players;
    out +=
        row("players: %llu connections up, %llu single leaves, %llu regroups (%llu leaves), %llu departures "
            "seen by peers, %llu sends busy, %llu reliable sends held back, %llu failed connections",
            static_cast<unsigned long long>(p.joins), static_cast<unsigned long long>(p.leaves),
            static_cast<unsigned long long>(s.regroups), static_cast<unsigned long long>(p.regroup_leaves),
            static_cast<unsigned long long>(p.peer_departures), static_cast<unsigned long long>(p.busy),
            static_cast<unsigned long long>(p.held_back), static_cast<unsigned long long>(p.failed_connections));
    out +=
        row("tickets: %llu redeemed by the bridge, %llu rejoins answered by the desk",
            static_cast<unsigned long long>(s.tickets_forwarded), static_cast<unsigned long long>(s.tickets_reissued));
    out += row("desktop: %llu attach/command/detach cycles, %llu commands completed, %llu client objects",
               static_cast<unsigned long long>(s.desktop.cycles), static_cast<unsigned long long>(s.desktop.commands),
               static_cast<unsigned long long>(s.desktop.clients));
    out += row("%-22s %12s %12s %12s %12s %12s %14s  %s", "VmRSS (KiB)", "start (10%)", "middle", "end", "growth",
               "limit", "KiB/min (2nd)", "");
    // The slope column stays "-" unless the trend was judged.
    for (const MemoryRow& m : s.memory) {
        char slope[32] = "-";
        if (m.trend.judged) {
            std::snprintf(slope, sizeof slope, "%+.1f", m.trend.slope_kib_per_minute);
        }
        // The verdict is checked in order: rows not judged show "shown", total growth over the
        // limit shows "GREW" even when the trend is flat, and only then does the trend decide
        // between "GROWING" and "flat".
        out += row("%-22s %12ld %12ld %12ld %+12ld %12ld %14s  %s", m.process.c_str(), m.start_kib, m.middle_kib,
                   m.end_kib, m.end_kib - m.start_kib, rss_growth_limit_kib(m.start_kib), slope,
                   !m.judged           ? "shown"
                   : !m.within_total() ? "GREW"
                   : m.trend.growing   ? "GROWING"
                                       : "flat");
    }
    const TrendLimits limits;
    out +=
        row("  (trend from %zu samples between warm-up and the end of play; KiB/min (2nd) is the least-squares "
            "slope over their second half; GROWING: above %.0f KiB/min while the second half grew by more than "
            "%.0f %% of the first and more than %.0f KiB; zeq-soak, which carries the packets in flight, by its heap "
            "in use at %zu quiet points, every one counted: %llu lulls of play until nothing was in flight or held, "
            "%llu of them not quiet at their limit and left out, %llu rooms regrouped in a lull for a player left "
            "without the session nonce; its VmRSS there is shown, not judged)",
            s.memory.size() < 3 ? size_t{0} : s.memory[2].samples.size(), limits.slope_kib_per_minute,
            limits.second_half_share * 100, limits.second_half_min_kib,
            s.memory.size() < 2 ? size_t{0} : s.memory[1].samples.size(), static_cast<unsigned long long>(s.lulls),
            static_cast<unsigned long long>(s.lulls_unsettled), static_cast<unsigned long long>(s.lull_regroups));
    const HeapSamples& h = s.heap;
    // The three readings are zeq-soak's own VmRSS at the sample points, and the last column is the
    // last reading minus the first.
    out += row("%-22s %12ld %12ld %12ld %+12ld", "zeq-soak as found", h.rss_found_kib[0], h.rss_found_kib[1],
               h.rss_found_kib[2], h.rss_found_kib[2] - h.rss_found_kib[0]);
    out +=
        row("%-22s %12ld %12ld %12ld", "ledger records", h.ledger_entries[0], h.ledger_entries[1], h.ledger_entries[2]);
    out += row("failures: %zu", s.failure_total);
    for (const std::string& failure : s.failures) {
        out += "  - " + failure + "\n";
    }
    // failures may hold fewer entries than failure_total; the rest are only counted.
    if (s.failure_total > s.failures.size()) {
        out += row("  ... and %zu more", s.failure_total - s.failures.size());
    }
    return out;
}

}  // namespace zeq::soak
