/*
 * Keeps the outbox as a deque of slots in acceptance order, guarded by mutex_ and mirrored to one
 * file rewritten whole on each write. add writes the new list before swapping it in, so memory
 * changes only after the disk has it. Every other change sets dirty_ and reaches disk on the next
 * flush. A worker cycle is begin_session, then take_due marking slots awaiting with a deadline,
 * then answer or expire resolving them; retryable outcomes pass through retry_or_give_up, which
 * sets a back-off in due_at. Age uses wall-clock milliseconds stored in the entry so it survives
 * restarts, while waits use the steady Clock.
 */
#include "desktop/achievement_outbox.h"

#include <algorithm>
#include <utility>

#include "desktop/outbox_file.h"

namespace zeq::desktop {
namespace {

// Wall-clock milliseconds since the epoch; unlike the steady clock, the value stays comparable
// across runs once saved in accepted_at_ms.
int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Only two progress reports can match, and only when app, achievement key, progress source key and
// target app are all equal.
bool same_progress_target(const OutboxEntry& a, const OutboxEntry& b) {
    return a.command_type == command_type::kReportAchievementProgress &&
           b.command_type == command_type::kReportAchievementProgress && a.app_id == b.app_id &&
           a.achievement_key == b.achievement_key && a.progress_source_key == b.progress_source_key &&
           a.target_app_id == b.target_app_id;
}

}  // namespace

// Any failure code other than the two retryable ones, unknown codes included, ends the entry.
bool is_final_outbox_answer(const DesktopCommandResult& result) {
    if (result.success) {
        return true;
    }
    // The desktop could not handle the command now; another attempt may succeed.
    return result.code != error_codes::kDesktopSessionRequired &&
           result.code != error_codes::kDesktopSessionBridgeError;
}

AchievementOutbox::AchievementOutbox(std::string path, size_t capacity, OutboxRetryLimits limits)
    : path_(std::move(path)), capacity_(capacity), limits_(limits) {}

// When the read fails, slots_ is left untouched. Otherwise slots_ is replaced, and fresh slots
// have awaiting false and due_at at the epoch, so every entry is due at once.
bool AchievementOutbox::load(SdkError& error, SdkError& damage) {
    std::vector<uint8_t> bytes;
    bool exists = false;
    if (!read_outbox_file(path_, bytes, exists, error)) {
        return false;
    }
    OutboxDecodeReport report;
    std::vector<OutboxEntry> entries = exists ? decode_outbox_file(bytes, report) : std::vector<OutboxEntry>{};
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.clear();
    dirty_ = false;
    const int64_t now_ms = wall_clock_ms();
    for (OutboxEntry& entry : entries) {
        // dirty_ is set so the next flush saves the stamped time and the age stays anchored to
        // this run.
        if (entry.accepted_at_ms == 0) {
            // From a file that kept no time: its age counts from now.
            entry.accepted_at_ms = now_ms;
            dirty_ = true;
        }
        Slot slot;
        slot.entry = std::move(entry);
        slots_.push_back(std::move(slot));
    }
    if (report.damaged()) {
        damage =
            make_sdk_error(outbox_errors::kDamaged,
                           "Achievement outbox " + path_ + " was damaged: " + std::to_string(report.damaged_bytes) +
                               " unreadable bytes skipped, " + std::to_string(slots_.size()) + " entries kept",
                           error_categories::kRuntime);
        // Written again at once, so the damage is reported once and the
        // entries that were kept stay readable.
        SdkError rewrite_error;
        // When this rewrite fails, dirty_ makes a later flush try again.
        if (!write(slots_, rewrite_error)) {
            dirty_ = true;
        }
    }
    return true;
}

// Scans from the oldest slot and skips slots awaiting an answer and anything other than progress
// reports. The older report's ids are appended after the newer one's own, so the newer entry's
// first id, the only one answer() matches, stays its own. E.g. [P(a), U, P(a)'] at capacity 3:
// P(a) merges into P(a)', leaving 2 slots.
bool AchievementOutbox::merge_oldest(std::deque<Slot>& slots, OutboxEntry& incoming) {
    for (size_t i = 0; i < slots.size(); ++i) {
        // A report already on the wire cannot be merged away: its answer is due.
        if (slots[i].awaiting || slots[i].entry.command_type != command_type::kReportAchievementProgress) {
            continue;
        }
        OutboxEntry* newer = nullptr;
        // The first later slot with the same target is chosen; the incoming entry counts only when
        // no queued slot matches.
        for (size_t j = i + 1; j < slots.size() && newer == nullptr; ++j) {
            if (same_progress_target(slots[i].entry, slots[j].entry)) {
                newer = &slots[j].entry;
            }
        }
        if (newer == nullptr && same_progress_target(slots[i].entry, incoming)) {
            newer = &incoming;
        }
        if (newer == nullptr) {
            continue;
        }
        for (std::string& id : slots[i].entry.request_ids) {
            newer->request_ids.push_back(std::move(id));
        }
        slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
    return false;
}

bool AchievementOutbox::add(OutboxEntry entry, SdkError& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Works on a copy so a refusal or a failed write leaves slots_ as it was.
    std::deque<Slot> next = slots_;
    // Each merge removes one slot; with nothing mergeable, or a capacity of 0, the call is
    // refused.
    while (next.size() >= capacity_) {
        if (!merge_oldest(next, entry)) {
            error = make_sdk_error(
                outbox_errors::kFull,
                "Achievement outbox is full (" + std::to_string(capacity_) + " entries); the call was not recorded",
                error_categories::kRuntime);
            return false;
        }
    }
    // Any time or attempt count the caller set is overwritten here.
    entry.accepted_at_ms = wall_clock_ms();
    entry.attempts = 0;
    Slot slot;
    slot.entry = std::move(entry);
    next.push_back(std::move(slot));
    if (!write(next, error)) {
        return false;
    }
    slots_.swap(next);
    // The whole list was just written, so earlier unsaved changes are on disk too, and a failure
    // streak is over.
    dirty_ = false;
    flush_failing_ = false;
    return true;
}

// Clearing awaiting means answers still in flight from an earlier session are treated as late: a
// final one still completes its entry, a retryable one only returns retrying.
void AchievementOutbox::begin_session() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Slot& slot : slots_) {
        slot.awaiting = false;
        slot.due_at = Clock::time_point{};
    }
}

bool AchievementOutbox::has_due(uint32_t app_id, Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Slot& slot : slots_) {
        // The same selection as take_due but without the age and attempt checks, so true may be
        // followed by a take_due that only gives up entries.
        if (!slot.awaiting && slot.due_at <= now && slot.entry.app_id == app_id) {
            return true;
        }
    }
    return false;
}

// Moves the request ids out; callers erase the slot right after.
OutboxGiveUp AchievementOutbox::give_up(Slot& slot, OutboxGiveUp::Cause cause) {
    OutboxGiveUp record;
    record.cause = cause;
    record.attempts = slot.entry.attempts;
    record.request_ids = std::move(slot.entry.request_ids);
    return record;
}

std::vector<OutboxEntry> AchievementOutbox::take_due(uint32_t app_id, size_t limit, Clock::time_point now,
                                                     std::chrono::milliseconds answer_timeout,
                                                     std::vector<OutboxGiveUp>& gave_up) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now_ms = wall_clock_ms();
    std::vector<OutboxEntry> due;
    // Deque order is acceptance order, so the oldest due entries are taken first, up to `limit`.
    for (auto it = slots_.begin(); it != slots_.end() && due.size() < limit;) {
        Slot& slot = *it;
        if (slot.awaiting || slot.due_at > now || slot.entry.app_id != app_id) {
            ++it;
            continue;
        }
        // The bounds are checked before each attempt (a clock set back only
        // makes an entry younger).
        const bool too_old = now_ms - slot.entry.accepted_at_ms >= limits_.max_age.count();
        if (too_old || slot.entry.attempts >= limits_.max_attempts) {
            gave_up.push_back(give_up(slot, too_old ? OutboxGiveUp::Cause::age : OutboxGiveUp::Cause::attempts));
            it = slots_.erase(it);
            dirty_ = true;
            continue;
        }
        // The attempt is counted before the write, and the copy in `due` carries the new count.
        ++slot.entry.attempts;
        slot.awaiting = true;
        slot.deadline = now + answer_timeout;
        dirty_ = true;  // the attempt counts in a later run too
        due.push_back(slot.entry);
        ++it;
    }
    return due;
}

// awaiting is cleared in both cases; on false the caller removes the slot.
bool AchievementOutbox::retry_or_give_up(Slot& slot, Clock::time_point now) {
    slot.awaiting = false;
    if (slot.entry.attempts >= limits_.max_attempts) {
        return false;
    }
    // 1, 2, 4 ... times the first wait after the first, second, third ... attempt.
    auto wait = limits_.first_retry_wait;
    // With waits 1000/60000 ms: attempt 1 waits 1000, attempt 2 waits 2000, attempt 3 waits 4000;
    // attempt 7 reaches 64000 and is capped at 60000. Doubling stops at the cap, so large attempt
    // counts cannot overflow.
    for (uint32_t i = 1; i < slot.entry.attempts && wait < limits_.longest_retry_wait; ++i) {
        wait *= 2;
    }
    slot.due_at = now + std::min(wait, limits_.longest_retry_wait);
    return true;
}

OutboxAnswer AchievementOutbox::answer(const std::string& request_id, bool final, Clock::time_point now,
                                       std::vector<std::string>& request_ids, OutboxGiveUp& gave_up) {
    // Cleared first, so every outcome except completed leaves it empty.
    request_ids.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        // Only the first request id identifies an entry; merged ids further back never match.
        if (it->entry.request_ids.empty() || it->entry.request_ids.front() != request_id) {
            continue;
        }
        // A final answer removes the entry even when it is no longer awaiting, such as one that
        // arrives after expire or begin_session.
        if (final) {
            request_ids = std::move(it->entry.request_ids);
            slots_.erase(it);
            dirty_ = true;
            return OutboxAnswer::completed;
        }
        if (!it->awaiting) {
            // A late retryable answer to an attempt whose wait is over: the
            // back-off already runs.
            return OutboxAnswer::retrying;
        }
        if (retry_or_give_up(*it, now)) {
            return OutboxAnswer::retrying;
        }
        gave_up = give_up(*it, OutboxGiveUp::Cause::attempts);
        slots_.erase(it);
        dirty_ = true;
        return OutboxAnswer::gave_up;
    }
    return OutboxAnswer::not_ours;
}

std::vector<OutboxGiveUp> AchievementOutbox::expire(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OutboxGiveUp> gave_up;
    for (auto it = slots_.begin(); it != slots_.end();) {
        // A deadline equal to `now` has expired; slots not awaiting are skipped.
        if (!it->awaiting || it->deadline > now || retry_or_give_up(*it, now)) {
            ++it;
            continue;
        }
        gave_up.push_back(give_up(*it, OutboxGiveUp::Cause::attempts));
        it = slots_.erase(it);
        dirty_ = true;
    }
    return gave_up;
}

// Awaiting slots of every app count, because their deadlines need expire regardless of app;
// waiting slots count only for `app_id`. A due_at at the epoch gives a time in the past, meaning
// wake now.
AchievementOutbox::Clock::time_point AchievementOutbox::next_wake(uint32_t app_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto earliest = Clock::time_point::max();
    for (const Slot& slot : slots_) {
        if (slot.awaiting) {
            earliest = std::min(earliest, slot.deadline);
        } else if (slot.entry.app_id == app_id) {
            earliest = std::min(earliest, slot.due_at);
        }
    }
    return earliest;
}

bool AchievementOutbox::flush(SdkError& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no unsaved change nothing is written and the call succeeds.
    if (!dirty_) {
        return true;
    }
    SdkError write_error;
    if (!write(slots_, write_error)) {
        // The error is reported only for the first failure of a streak, so a caller flushing on
        // every cycle does not repeat it.
        if (!flush_failing_) {
            error = std::move(write_error);
        }
        flush_failing_ = true;
        return false;
    }
    dirty_ = false;
    flush_failing_ = false;
    return true;
}

size_t AchievementOutbox::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.size();
}

std::vector<OutboxEntry> AchievementOutbox::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OutboxEntry> out;
    for (const Slot& slot : slots_) {
        out.push_back(slot.entry);
    }
    return out;
}

// Only the entries are saved, with their attempts and accepted time; awaiting, deadline and due_at
// live in memory only.
bool AchievementOutbox::write(const std::deque<Slot>& slots, SdkError& error) const {
    std::vector<OutboxEntry> entries;
    entries.reserve(slots.size());
    for (const Slot& slot : slots) {
        entries.push_back(slot.entry);
    }
    return replace_outbox_file(path_, encode_outbox_file(entries), error);
}

}  // namespace zeq::desktop
