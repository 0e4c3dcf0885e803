// Achievement commands through the outbox: accepted on the engine thread in
// any state, replayed by the session worker after each attach, retried with
// a back-off while the desktop cannot handle them, given up after the
// outbox's bounds.
#include <algorithm>
#include <utility>

#include "desktop/desktop_codec.h"
#include "desktop/desktop_session_client.h"
#include "desktop/identifier.h"

namespace zeq::desktop {

void DesktopSessionClient::set_outbox(std::shared_ptr<AchievementOutbox> outbox) {
    std::lock_guard<std::mutex> lock(outbox_mutex_);
    outbox_ = std::move(outbox);
}

std::shared_ptr<AchievementOutbox> DesktopSessionClient::outbox() const {
    std::lock_guard<std::mutex> lock(outbox_mutex_);
    return outbox_;
}

std::string DesktopSessionClient::send_achievement_command(OutboxEntry entry) {
    const std::shared_ptr<AchievementOutbox> box = outbox();
    if (!box) {
        return send_command(entry.command_type, capability::kAchievements, std::move(entry.achievement_key),
                            std::move(entry.content_json), {});
    }
    if (entry.app_id == 0) {
        // The entry would never find a session to be replayed in.
        push_error_event(
            make_sdk_error(error_codes::kAppIdRequired, "ZEQ appId is required", error_categories::kValidation));
        return std::string();
    }
    if (is_attached() && !supports_capability(capability::kAchievements)) {
        push_error_event(make_sdk_error(error_codes::kDesktopSessionCapabilityMissing,
                                        "Desktop session does not expose the required capability",
                                        error_categories::kChannel));
        return std::string();
    }
    std::string id = generate_identifier();
    entry.request_ids = {id};
    SdkError error;
    if (!box->add(std::move(entry), error)) {
        push_error_event(std::move(error));
        return std::string();
    }
    wake_worker();
    return id;
}

bool DesktopSessionClient::write_outbox_entries(const DesktopSessionOptions& options, DesktopTransport& transport,
                                                AchievementOutbox& outbox, bool& outbox_busy) {
    outbox_busy = false;
    // A session without the capability leaves the entries for a later one.
    if (!supports_capability(capability::kAchievements)) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<OutboxGiveUp> gave_up;
    const std::vector<OutboxEntry> due = outbox.take_due(
        options.app_id, kMaxCommandsPerPass, now, std::chrono::milliseconds(options.command_timeout_ms), gave_up);
    report_outbox_give_ups(gave_up);
    for (const OutboxEntry& entry : due) {
        DesktopCommandRequest request;
        request.request_id = entry.request_ids.front();
        request.command_type = entry.command_type;
        request.required_capability = capability::kAchievements;
        request.string_value = entry.achievement_key;
        request.content_json = entry.content_json;
        std::vector<uint8_t> payload;
        SdkError error;
        if (!encode_command_request(request, payload, error) || !transport.write_frame(payload, error)) {
            // The entry stays; the next session sends it again (this try counts).
            push_error_event(std::move(error));
            return false;
        }
    }
    outbox_busy = outbox.has_due(options.app_id, now);
    return true;
}

bool DesktopSessionClient::complete_outbox_entry(const DesktopCommandResult& result) {
    if (!session_outbox_) {
        return false;
    }
    std::vector<std::string> answered;
    OutboxGiveUp gave_up;
    switch (session_outbox_->answer(result.request_id, is_final_outbox_answer(result), std::chrono::steady_clock::now(),
                                    answered, gave_up)) {
    case OutboxAnswer::not_ours:
        return false;
    case OutboxAnswer::retrying:
        // Written again once its back-off is over; the game hears nothing yet.
        return true;
    case OutboxAnswer::gave_up:
        report_outbox_give_ups({gave_up});
        return true;
    case OutboxAnswer::completed:
        break;
    }
    // Every call the entry stood for gets the desktop's answer.
    for (const std::string& id : answered) {
        DesktopSessionEvent event;
        event.kind = DesktopSessionEventKind::command_completed;
        event.result = result;
        event.result.request_id = id;
        push_event(std::move(event));
    }
    return true;
}

void DesktopSessionClient::check_outbox_deadlines() {
    if (session_outbox_) {
        report_outbox_give_ups(session_outbox_->expire(std::chrono::steady_clock::now()));
    }
}

int32_t DesktopSessionClient::outbox_wait_ms(const DesktopSessionOptions& options, int32_t limit) const {
    // A session without the capability writes no entry, so none is waited for.
    if (!session_outbox_ || !supports_capability(capability::kAchievements)) {
        return limit;
    }
    const auto wake = session_outbox_->next_wake(options.app_id);
    if (wake == std::chrono::steady_clock::time_point::max()) {
        return limit;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - std::chrono::steady_clock::now());
    return static_cast<int32_t>(std::clamp<int64_t>(left.count(), 0, limit));
}

void DesktopSessionClient::report_outbox_give_ups(const std::vector<OutboxGiveUp>& gave_up) {
    const OutboxRetryLimits& limits = session_outbox_->limits();
    for (const OutboxGiveUp& record : gave_up) {
        const std::string why =
            record.cause == OutboxGiveUp::Cause::age
                ? "it was not answered within " +
                      std::to_string(std::chrono::duration_cast<std::chrono::hours>(limits.max_age).count()) +
                      " hours of the call"
                : "the desktop could not handle it in " + std::to_string(record.attempts) + " attempts";
        // One error per call, each naming its request id.
        for (const std::string& id : record.request_ids) {
            push_error_event(make_sdk_error(outbox_errors::kGaveUp,
                                            "Achievement outbox gave up on request " + id + ": " + why,
                                            error_categories::kRuntime));
        }
    }
}

void DesktopSessionClient::flush_outbox() {
    if (!session_outbox_) {
        return;
    }
    SdkError error;
    if (!session_outbox_->flush(error) && !error.empty()) {
        push_error_event(std::move(error));
    }
}

}  // namespace zeq::desktop
