#pragma once

// The achievement outbox: unlocks, progress reports and clears that a game
// made, kept on disk until the desktop has answered them. The engine thread
// adds entries; the session worker replays them after each attach, retries
// those the desktop could not handle yet with a back-off, and removes the
// ones the desktop answered for good or that used up their attempts or age.
// Every operation takes the outbox's own lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/desktop_types.h"
#include "desktop/outbox_records.h"
#include "desktop/sdk_error.h"

namespace zeq::desktop {

namespace outbox_errors {
inline constexpr const char* kFull = "ACHIEVEMENT_OUTBOX_FULL";
inline constexpr const char* kDamaged = "ACHIEVEMENT_OUTBOX_DAMAGED";
inline constexpr const char* kUnavailable = "ACHIEVEMENT_OUTBOX_UNAVAILABLE";
inline constexpr const char* kGaveUp = "ACHIEVEMENT_OUTBOX_GAVE_UP";
}  // namespace outbox_errors

// The desktop's answer to an outbox entry is final unless it says the
// desktop could not handle the command now: `success` false with code
// "DESKTOP_SESSION_REQUIRED" or "DESKTOP_SESSION_BRIDGE_ERROR". An entry the
// desktop does not answer within the command time-out is treated the same
// way (the worker's own rule). Every other answer, a code this library does
// not know included, is final.
bool is_final_outbox_answer(const DesktopCommandResult& result);

// How long an entry is tried. Attempts are the times it was written to the
// desktop, counted across sessions and runs; its age is counted from the
// call on the system clock.
struct OutboxRetryLimits {
    uint32_t max_attempts = 8;
    std::chrono::milliseconds max_age{std::chrono::hours(24 * 14)};
    // Within a session a retryable answer (or none) is retried after
    // `first_retry_wait`, doubling with each attempt up to `longest_retry_wait`.
    std::chrono::milliseconds first_retry_wait{1000};
    std::chrono::milliseconds longest_retry_wait{60000};
};

// An entry the outbox stopped trying, with every request id it answered for.
struct OutboxGiveUp {
    enum class Cause { attempts, age };
    Cause cause = Cause::attempts;
    uint32_t attempts = 0;
    std::vector<std::string> request_ids;
};

// What became of an answer the desktop sent.
enum class OutboxAnswer {
    not_ours,   // no entry has this request id
    completed,  // final: the entry is gone, `request_ids` are the calls it answers
    retrying,   // retryable: the entry is due again after its back-off
    gave_up,    // retryable, but it was the last attempt: the entry is gone
};

class AchievementOutbox {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kDefaultCapacity = 1000;

    explicit AchievementOutbox(std::string path, size_t capacity = kDefaultCapacity, OutboxRetryLimits limits = {});
    AchievementOutbox(const AchievementOutbox&) = delete;
    AchievementOutbox& operator=(const AchievementOutbox&) = delete;

    // Reads the file (a missing one is an empty outbox). False with `error`
    // when it cannot be read. A damaged file still loads every record that
    // checks out; `damage` then describes what was skipped, and the file is
    // written again without the damage.
    bool load(SdkError& error, SdkError& damage);

    // Accepts an entry: it is on the disk when this returns true. Its
    // accepted time is stamped here and its attempts start at 0. When the
    // outbox is full, the oldest progress report that a newer report of the
    // same achievement supersedes is merged into that newer one first (the
    // newer one then answers both calls); with nothing to merge the entry is
    // refused with ACHIEVEMENT_OUTBOX_FULL.
    bool add(OutboxEntry entry, SdkError& error);

    // --- the session worker --------------------------------------------------

    // A new session: every entry is due again now.
    void begin_session();
    // True when an entry of `app_id` is due at `now` (not awaiting an
    // answer, its back-off over).
    bool has_due(uint32_t app_id, Clock::time_point now) const;
    // Up to `limit` entries of `app_id` due at `now`, oldest first, to be
    // written at once: each counts one more attempt and awaits its answer
    // until `now + answer_timeout`. Due entries that used up their attempts
    // or their age are removed instead and listed in `gave_up`.
    std::vector<OutboxEntry> take_due(uint32_t app_id, size_t limit, Clock::time_point now,
                                      std::chrono::milliseconds answer_timeout, std::vector<OutboxGiveUp>& gave_up);
    // The desktop answered `request_id`, for good when `final`. `request_ids`
    // is filled with every call the entry answered for when it is completed,
    // and `gave_up` when it was the last attempt.
    OutboxAnswer answer(const std::string& request_id, bool final, Clock::time_point now,
                        std::vector<std::string>& request_ids, OutboxGiveUp& gave_up);
    // Entries still unanswered at their deadline count as a retryable
    // answer; those that had their last attempt are removed and returned.
    std::vector<OutboxGiveUp> expire(Clock::time_point now);
    // The next time something of `app_id` needs the worker: an answer's
    // deadline or the end of a back-off. Clock::time_point::max() when none.
    Clock::time_point next_wake(uint32_t app_id) const;
    // Writes the changes since the last write (removals, attempts). False
    // when the write failed; `error` is filled for the first failure after a
    // success only.
    bool flush(SdkError& error);

    size_t size() const;
    std::vector<OutboxEntry> entries() const;
    const std::string& path() const { return path_; }
    const OutboxRetryLimits& limits() const { return limits_; }

private:
    struct Slot {
        OutboxEntry entry;
        bool awaiting = false;         // written in this session, no answer yet
        Clock::time_point deadline{};  // while awaiting: when no answer counts as a retryable one
        Clock::time_point due_at{};    // otherwise: when it may be written (again)
    };

    // Removes the oldest merge candidate (see add); false when there is none.
    static bool merge_oldest(std::deque<Slot>& slots, OutboxEntry& incoming);
    bool write(const std::deque<Slot>& slots, SdkError& error) const;
    // A retryable answer (or none) for `slot`: its back-off starts at `now`,
    // or it gives up when that was its last attempt.
    bool retry_or_give_up(Slot& slot, Clock::time_point now);
    static OutboxGiveUp give_up(Slot& slot, OutboxGiveUp::Cause cause);

    const std::string path_;
    const size_t capacity_;
    const OutboxRetryLimits limits_;
    mutable std::mutex mutex_;
    std::deque<Slot> slots_;
    bool dirty_ = false;
    bool flush_failing_ = false;
};

}  // namespace zeq::desktop
