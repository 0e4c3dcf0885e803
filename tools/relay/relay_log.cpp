/*
 * Writes log lines to standard error and holds back repeated ones per reason. One LogRateLimiter,
 * guarded by g_limit_lock, decides admission and reports seconds that ended with lines held back.
 * Those reports and admitted lines are written only after the lock is released. printable and
 * player_text keep peer-supplied ids from breaking a line.
 */
#include "relay/relay_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "relay/log_rate_limit.h"

namespace zeq::relay {
namespace {

constexpr size_t kLimitedLinesPerSecond = 10;

std::mutex g_limit_lock;
LogRateLimiter g_limiter(kLimitedLinesPerSecond, std::chrono::seconds(1));

// Uses the unlimited relay_log, so a suppressed-count line never goes back through the limiter or
// its lock.
void log_suppressed(const std::vector<LogRateLimiter::Suppressed>& ended) {
    for (const LogRateLimiter::Suppressed& entry : ended) {
        relay_log("suppressed " + std::to_string(entry.lines) + " more lines with reason=" + printable(entry.reason));
    }
}

}  // namespace

void relay_log(const std::string& line) {
    const std::string text = "zeq-relay: " + line + "\n";
    // Prefix, line and newline go out in one fwrite, and the flush keeps lines from sitting in a
    // buffer.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void relay_log_limited(const std::string& reason, const std::string& line) {
    std::vector<LogRateLimiter::Suppressed> ended;
    bool admitted = false;
    {
        const std::lock_guard<std::mutex> hold(g_limit_lock);
        admitted = g_limiter.admit(reason, LogRateLimiter::Clock::now(), ended);
    }
    log_suppressed(ended);
    if (admitted) {
        relay_log(line);
    }
}

void relay_log_flush_suppressed() {
    std::vector<LogRateLimiter::Suppressed> ended;
    {
        const std::lock_guard<std::mutex> hold(g_limit_lock);
        ended = g_limiter.take_ended(LogRateLimiter::Clock::now());
    }
    log_suppressed(ended);
}

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab, newline, DEL and every byte of a multi-byte UTF-8 character all become '?'.
        if (byte < 0x20 || byte > 0x7E) {
            c = '?';
        }
    }
    return out;
}

std::string player_text(const std::string& room_id, const std::string& player_id, uint8_t slot) {
    return "room=" + printable(room_id) + " player=" + printable(player_id) + " slot=" + std::to_string(slot);
}

}  // namespace zeq::relay
