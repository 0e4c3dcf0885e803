#pragma once

// The achievement outbox: unlocks, progress reports and clears that a game
// made, kept on disk until the desktop has answered them. The engine thread
// adds entries; the session worker replays them after each attach and
// removes the ones the desktop answered for good. Every operation takes the
// outbox's own lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/outbox_records.h"
#include "desktop/sdk_error.h"

namespace zeq::desktop {

namespace outbox_errors {
inline constexpr const char* kFull = "ACHIEVEMENT_OUTBOX_FULL";
inline constexpr const char* kDamaged = "ACHIEVEMENT_OUTBOX_DAMAGED";
inline constexpr const char* kUnavailable = "ACHIEVEMENT_OUTBOX_UNAVAILABLE";
}  // namespace outbox_errors

class AchievementOutbox {
public:
    static constexpr size_t kDefaultCapacity = 1000;

    explicit AchievementOutbox(std::string path, size_t capacity = kDefaultCapacity);
    AchievementOutbox(const AchievementOutbox&) = delete;
    AchievementOutbox& operator=(const AchievementOutbox&) = delete;

    // Reads the file (a missing one is an empty outbox). False with `error`
    // when it cannot be read. A damaged file still loads every record that
    // checks out; `damage` then describes what was skipped, and the file is
    // written again without the damage.
    bool load(SdkError& error, SdkError& damage);

    // Accepts an entry: it is on the disk when this returns true. When the
    // outbox is full, the oldest progress report that a newer report of the
    // same achievement supersedes is merged into that newer one first (the
    // newer one then answers both calls); with nothing to merge the entry is
    // refused with ACHIEVEMENT_OUTBOX_FULL.
    bool add(OutboxEntry entry, SdkError& error);

    // --- the session worker --------------------------------------------------

    // A new session: every entry is due again.
    void begin_session();
    bool has_due(uint32_t app_id) const;
    // Up to `limit` entries of `app_id` not yet sent in this session, oldest
    // first; they count as sent from now on.
    std::vector<OutboxEntry> take_due(uint32_t app_id, size_t limit);
    // The desktop answered `request_id`. False when it is no entry's request
    // id. `final` (a success, or an error that retrying cannot change)
    // removes the entry and fills `answered` with every request id it
    // carried; otherwise the entry waits for the next session.
    bool answer(const std::string& request_id, bool final, std::vector<std::string>& answered);
    // Writes the removals since the last write. False when the write failed;
    // `error` is filled for the first failure after a success only.
    bool flush(SdkError& error);

    size_t size() const;
    std::vector<OutboxEntry> entries() const;
    const std::string& path() const { return path_; }

private:
    struct Slot {
        OutboxEntry entry;
        bool sent = false;  // written in the current session
    };

    // Removes the oldest merge candidate (see add); false when there is none.
    static bool merge_oldest(std::deque<Slot>& slots, OutboxEntry& incoming);
    bool write(const std::deque<Slot>& slots, SdkError& error) const;

    const std::string path_;
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<Slot> slots_;
    bool dirty_ = false;
    bool flush_failing_ = false;
};

}  // namespace zeq::desktop
