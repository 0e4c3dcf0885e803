// Achievement commands through the outbox: accepted on the engine thread in
// any state, replayed by the session worker after each attach.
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
    for (const OutboxEntry& entry : outbox.take_due(options.app_id, kMaxCommandsPerPass)) {
        DesktopCommandRequest request;
        request.request_id = entry.request_ids.front();
        request.command_type = entry.command_type;
        request.required_capability = capability::kAchievements;
        request.string_value = entry.achievement_key;
        request.content_json = entry.content_json;
        std::vector<uint8_t> payload;
        SdkError error;
        if (!encode_command_request(request, payload, error) || !transport.write_frame(payload, error)) {
            // The entry stays; the next session sends it again.
            push_error_event(std::move(error));
            return false;
        }
    }
    outbox_busy = outbox.has_due(options.app_id);
    return true;
}

bool DesktopSessionClient::complete_outbox_entry(const DesktopCommandResult& result) {
    if (!session_outbox_) {
        return false;
    }
    SdkError answer;
    answer.code = result.code;
    answer.message = result.message;
    const bool final = result.success || is_non_retryable(answer);
    std::vector<std::string> answered;
    if (!session_outbox_->answer(result.request_id, final, answered)) {
        return false;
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
