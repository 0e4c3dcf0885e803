#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace zeq::desktop_sim {

struct AchievementState {
    bool unlocked = false;
    double progress = 0.0;  // a fraction; 1.0 completes the achievement
};

struct ProgressOutcome {
    double progress = 0.0;  // the stored progress after the report
    bool unlocked = false;  // unlocked now (possibly earlier)
    bool newly_unlocked = false;
};

// Achievements of every user and app, in memory for the life of the process.
// Shared by all connections; every operation takes the store's lock.
class AchievementStore {
public:
    // True when the achievement was not unlocked before.
    bool unlock(const std::string& user_id, uint32_t app_id, const std::string& key);
    // Progress only moves forward; reaching 1.0 unlocks.
    ProgressOutcome report_progress(const std::string& user_id, uint32_t app_id, const std::string& key, double value);
    // Forgets every achievement of the user in the app; returns how many there were.
    size_t clear(const std::string& user_id, uint32_t app_id);

    // Records one delivery of an achievement event id; returns how many
    // deliveries of it there were so far (1 the first time). A repeated id
    // stands for the same event: the desktop applies it once.
    int64_t record_event(const std::string& user_id, uint32_t app_id, const std::string& event_id);
    // Deliveries per event id of the user in the app.
    std::map<std::string, int64_t> events(const std::string& user_id, uint32_t app_id) const;

    bool find(const std::string& user_id, uint32_t app_id, const std::string& key, AchievementState& state) const;
    size_t count(const std::string& user_id, uint32_t app_id) const;

private:
    using Owner = std::pair<std::string, uint32_t>;
    mutable std::mutex mutex_;
    std::map<Owner, std::map<std::string, AchievementState>> achievements_;
    std::map<Owner, std::map<std::string, int64_t>> events_;  // kept across clears
};

}  // namespace zeq::desktop_sim
