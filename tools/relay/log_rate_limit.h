#pragma once

// A budget of log lines per reason: whatever a peer can trigger as often as
// it likes (a rejected datagram costs the sender nothing) must not turn into
// one line each, or a flood fills the disk. Each reason gets `budget` lines
// per window; the lines beyond it are only counted, and the count is
// reported once when that window is over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zeq::relay {

class LogRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    struct Suppressed {
        std::string reason;
        uint64_t lines = 0;
    };

    // More distinct reasons than `max_reasons` share one budget under
    // kOtherReasons, so the bookkeeping stays bounded too.
    static constexpr const char* kOtherReasons = "other";

    LogRateLimiter(size_t budget, Clock::duration window, size_t max_reasons = 64);

    // Whether a line for `reason` may be written at `now`. When an earlier
    // window of this reason has ended with lines left out, their count is
    // appended to `ended` first (write it before the line).
    bool admit(const std::string& reason, Clock::time_point now, std::vector<Suppressed>& ended);

    // The counts of every window that has ended by `now` with lines left out.
    std::vector<Suppressed> take_ended(Clock::time_point now);

private:
    struct Window {
        Clock::time_point start;
        size_t written = 0;
        uint64_t suppressed = 0;
    };

    // Closes `window` when it has ended by `now`, reporting what it left out.
    void close_if_ended(const std::string& reason, Window& window, Clock::time_point now,
                        std::vector<Suppressed>& ended);

    size_t budget_;
    Clock::duration window_;
    size_t max_reasons_;
    std::map<std::string, Window> windows_;
};

}  // namespace zeq::relay
