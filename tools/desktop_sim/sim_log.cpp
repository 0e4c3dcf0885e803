/*
 * Writes prefixed log lines to stderr under one lock and renders client text in a short printable
 * form; a global atomic flag can silence all logging.
 */
#include "desktop_sim/sim_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace zeq::desktop_sim {
namespace {

std::mutex& log_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::atomic<bool> g_enabled{true};

}  // namespace

void sim_log(const std::string& line) {
    if (!g_enabled.load()) {
        return;
    }
    // The lock keeps lines from concurrent connections whole, and the flush makes each line appear
    // at once.
    std::lock_guard<std::mutex> lock(log_mutex());
    std::fprintf(stderr, "zeq-desktop-sim: %s\n", line.c_str());
    std::fflush(stderr);
}

std::string printable(const std::string& text) {
    constexpr size_t kMax = 64;
    std::string out;
    // Keeps at most 64 bytes and turns control bytes and DEL into '?'; a 70-byte text yields 64
    // characters plus "...".
    for (size_t i = 0; i < text.size() && i < kMax; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        out += (byte < 0x20 || byte == 0x7F) ? '?' : text[i];
    }
    if (text.size() > kMax) {
        out += "...";
    }
    return out;
}

void set_sim_log_enabled(bool enabled) { g_enabled.store(enabled); }

}  // namespace zeq::desktop_sim
