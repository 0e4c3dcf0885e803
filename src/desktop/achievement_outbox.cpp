#include "desktop/achievement_outbox.h"

#include <utility>

#include "desktop/desktop_types.h"
#include "desktop/outbox_file.h"

namespace zeq::desktop {
namespace {

bool same_progress_target(const OutboxEntry& a, const OutboxEntry& b) {
    return a.command_type == command_type::kReportAchievementProgress &&
           b.command_type == command_type::kReportAchievementProgress && a.app_id == b.app_id &&
           a.achievement_key == b.achievement_key && a.progress_source_key == b.progress_source_key &&
           a.target_app_id == b.target_app_id;
}

}  // namespace

AchievementOutbox::AchievementOutbox(std::string path, size_t capacity) : path_(std::move(path)), capacity_(capacity) {}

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
    for (OutboxEntry& entry : entries) {
        slots_.push_back(Slot{std::move(entry), false});
    }
    dirty_ = false;
    if (report.damaged()) {
        damage =
            make_sdk_error(outbox_errors::kDamaged,
                           "Achievement outbox " + path_ + " was damaged: " + std::to_string(report.damaged_bytes) +
                               " unreadable bytes skipped, " + std::to_string(slots_.size()) + " entries kept",
                           error_categories::kRuntime);
        // Written again at once, so the damage is reported once and the
        // entries that were kept stay readable.
        SdkError rewrite_error;
        if (!write(slots_, rewrite_error)) {
            dirty_ = true;
        }
    }
    return true;
}

bool AchievementOutbox::merge_oldest(std::deque<Slot>& slots, OutboxEntry& incoming) {
    for (size_t i = 0; i < slots.size(); ++i) {
        // A report already on the wire cannot be merged away: its answer is due.
        if (slots[i].sent || slots[i].entry.command_type != command_type::kReportAchievementProgress) {
            continue;
        }
        OutboxEntry* newer = nullptr;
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
    std::deque<Slot> next = slots_;
    while (next.size() >= capacity_) {
        if (!merge_oldest(next, entry)) {
            error = make_sdk_error(
                outbox_errors::kFull,
                "Achievement outbox is full (" + std::to_string(capacity_) + " entries); the call was not recorded",
                error_categories::kRuntime);
            return false;
        }
    }
    next.push_back(Slot{std::move(entry), false});
    if (!write(next, error)) {
        return false;
    }
    slots_.swap(next);
    dirty_ = false;
    flush_failing_ = false;
    return true;
}

void AchievementOutbox::begin_session() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Slot& slot : slots_) {
        slot.sent = false;
    }
}

bool AchievementOutbox::has_due(uint32_t app_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Slot& slot : slots_) {
        if (!slot.sent && slot.entry.app_id == app_id) {
            return true;
        }
    }
    return false;
}

std::vector<OutboxEntry> AchievementOutbox::take_due(uint32_t app_id, size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OutboxEntry> due;
    for (Slot& slot : slots_) {
        if (due.size() >= limit) {
            break;
        }
        if (!slot.sent && slot.entry.app_id == app_id) {
            slot.sent = true;
            due.push_back(slot.entry);
        }
    }
    return due;
}

bool AchievementOutbox::answer(const std::string& request_id, bool final, std::vector<std::string>& answered) {
    answered.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->entry.request_ids.empty() || it->entry.request_ids.front() != request_id) {
            continue;
        }
        if (final) {
            answered = std::move(it->entry.request_ids);
            slots_.erase(it);
            dirty_ = true;
        }
        return true;
    }
    return false;
}

bool AchievementOutbox::flush(SdkError& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dirty_) {
        return true;
    }
    SdkError write_error;
    if (!write(slots_, write_error)) {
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

bool AchievementOutbox::write(const std::deque<Slot>& slots, SdkError& error) const {
    std::vector<OutboxEntry> entries;
    entries.reserve(slots.size());
    for (const Slot& slot : slots) {
        entries.push_back(slot.entry);
    }
    return replace_outbox_file(path_, encode_outbox_file(entries), error);
}

}  // namespace zeq::desktop
