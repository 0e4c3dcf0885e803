/*
 * Limits log lines per reason in fixed windows. admit() finds or creates the reason's window,
 * closes it if its span has passed, then either spends budget or counts a suppressed line. A
 * closed window with suppressed lines is reported through `ended`, either from admit() or from
 * take_ended(), which sweeps every reason.
 */
#include "relay/log_rate_limit.h"

namespace zeq::relay {

LogRateLimiter::LogRateLimiter(size_t budget, Clock::duration window, size_t max_reasons)
    : budget_(budget), window_(window), max_reasons_(max_reasons) {}

void LogRateLimiter::close_if_ended(const std::string& reason, Window& window, Clock::time_point now,
                                    std::vector<Suppressed>& ended) {
    if (now - window.start < window_) {
        return;
    }
    if (window.suppressed > 0) {
        ended.push_back(Suppressed{reason, window.suppressed});
    }
    // The new window starts at `now`, not at the old start plus window_, so a quiet spell leaves
    // no backlog of windows.
    window = Window{now, 0, 0};
}

bool LogRateLimiter::admit(const std::string& reason, Clock::time_point now, std::vector<Suppressed>& ended) {
    auto found = windows_.find(reason);
    if (found == windows_.end()) {
        // Once max_reasons_ keys exist, each new reason lands on the kOtherReasons entry, so the
        // map holds at most max_reasons_ + 1 entries.
        const std::string key = windows_.size() < max_reasons_ ? reason : kOtherReasons;
        found = windows_.emplace(key, Window{now, 0, 0}).first;
    }
    Window& window = found->second;
    // The stored key is reported, so a folded reason's count appears under kOtherReasons.
    close_if_ended(found->first, window, now, ended);
    if (window.written < budget_) {
        ++window.written;
        return true;
    }
    ++window.suppressed;
    return false;
}

std::vector<LogRateLimiter::Suppressed> LogRateLimiter::take_ended(Clock::time_point now) {
    std::vector<Suppressed> ended;
    for (auto& [reason, window] : windows_) {
        if (window.suppressed > 0) {
            close_if_ended(reason, window, now, ended);
        }
    }
    return ended;
}

}  // namespace zeq::relay
