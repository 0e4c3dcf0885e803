/*
 * Keeps achievement state and event delivery counts per user and app in two maps keyed by the pair
 * (user id, app id), and each method holds the one mutex for its whole body. unlock and
 * report_progress create entries on first mention, so even a report that unlocks nothing adds to
 * count(); clear drops achievements only, leaving event counts in place.
 */
#include "desktop_sim/achievement_store.h"

#include <algorithm>

namespace zeq::desktop_sim {

bool AchievementStore::unlock(const std::string& user_id, uint32_t app_id, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] creates both map levels on demand, so unlocking an unknown key adds it.
    AchievementState& state = achievements_[{user_id, app_id}][key];
    const bool newly = !state.unlocked;
    state.unlocked = true;
    // Lifting progress to at least 1.0 keeps a later smaller report from lowering it, e.g. 0.4
    // becomes 1.0 while 1.3 stays.
    state.progress = std::max(state.progress, 1.0);
    return newly;
}

ProgressOutcome AchievementStore::report_progress(const std::string& user_id, uint32_t app_id, const std::string& key,
                                                  double value) {
    std::lock_guard<std::mutex> lock(mutex_);
    AchievementState& state = achievements_[{user_id, app_id}][key];
    ProgressOutcome outcome;
    // A lower value such as 0.3 after 0.6 leaves 0.6; newly_unlocked is set only by the report
    // that first reaches 1.0 while still locked.
    state.progress = std::max(state.progress, value);
    if (!state.unlocked && state.progress >= 1.0) {
        state.unlocked = true;
        outcome.newly_unlocked = true;
    }
    outcome.progress = state.progress;
    outcome.unlocked = state.unlocked;
    return outcome;
}

size_t AchievementStore::clear(const std::string& user_id, uint32_t app_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = achievements_.find({user_id, app_id});
    if (it == achievements_.end()) {
        return 0;
    }
    // The count includes keys that only ever got progress and never unlocked.
    const size_t count = it->second.size();
    achievements_.erase(it);
    return count;
}

bool AchievementStore::find(const std::string& user_id, uint32_t app_id, const std::string& key,
                            AchievementState& state) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto owner = achievements_.find({user_id, app_id});
    if (owner == achievements_.end()) {
        return false;
    }
    auto it = owner->second.find(key);
    if (it == owner->second.end()) {
        return false;
    }
    // On either false return above, the caller's state is left as it was.
    state = it->second;
    return true;
}

int64_t AchievementStore::record_event(const std::string& user_id, uint32_t app_id, const std::string& event_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new counter starts at zero, so the pre-increment makes a first delivery return 1.
    return ++events_[{user_id, app_id}][event_id];
}

std::map<std::string, int64_t> AchievementStore::events(const std::string& user_id, uint32_t app_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto owner = events_.find({user_id, app_id});
    // Returned by value, so the caller reads the map after the lock is released.
    return owner == events_.end() ? std::map<std::string, int64_t>{} : owner->second;
}

size_t AchievementStore::count(const std::string& user_id, uint32_t app_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto owner = achievements_.find({user_id, app_id});
    return owner == achievements_.end() ? 0 : owner->second.size();
}

}  // namespace zeq::desktop_sim
