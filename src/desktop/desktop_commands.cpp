// Desktop commands: acceptance on the engine thread, then writing, matching,
// deadlines and failure on the session worker.
#include <algorithm>
#include <chrono>
#include <utility>

#include "desktop/desktop_codec.h"
#include "desktop/desktop_session_client.h"
#include "desktop/identifier.h"

namespace zeq::desktop {

std::string DesktopSessionClient::send_command(int32_t command_type, int32_t required_capability,
                                               std::string string_value, std::string content_json,
                                               std::vector<uint8_t> content_bytes) {
    if (!is_attached()) {
        push_error_event(make_channel_error("ZEQ desktop session is not attached"));
        return std::string();
    }
    if (required_capability > 0 && !supports_capability(required_capability)) {
        push_error_event(make_sdk_error(error_codes::kDesktopSessionCapabilityMissing,
                                        "Desktop session does not expose the required capability",
                                        error_categories::kChannel));
        return std::string();
    }
    DesktopCommandRequest request;
    request.request_id = generate_identifier();
    request.command_type = command_type;
    request.required_capability = required_capability;
    request.string_value = std::move(string_value);
    request.content_json = std::move(content_json);
    request.content_bytes = std::move(content_bytes);
    std::string id = request.request_id;
    {
        std::lock_guard<std::mutex> lock(command_mutex_);
        outgoing_.push_back(std::move(request));
    }
    // Queued first, then the wake: whichever idle wait the wake ends (or the
    // next one, when the worker is busy) is followed by a look at the queue.
    wake_worker();
    return id;
}

void DesktopSessionClient::push_command_failure(const std::string& request_id, const SdkError& error,
                                                const char* default_message) {
    DesktopSessionEvent event;
    event.kind = DesktopSessionEventKind::command_completed;
    event.result.request_id = request_id;
    event.result.success = false;
    event.result.code = error.code.empty() ? error_codes::kDesktopSessionRequired : error.code;
    event.result.message = error.message.empty() ? default_message : error.message;
    push_event(std::move(event));
}

bool DesktopSessionClient::write_queued_commands(const DesktopSessionOptions& options, DesktopTransport& transport) {
    // At most kMaxCommandsPerPass per pass: a desktop that answers each command
    // before it reads the next would otherwise fill the pipe in both directions
    // during a burst, and both sides would block writing until the session drops.
    // The rest stay queued, in order, for the next pass, after a read.
    // The outbox goes first: everything it holds was asked for before any
    // command still queued for this session.
    outbox_busy_ = false;
    if (session_outbox_) {
        if (!write_outbox_entries(options, transport, *session_outbox_, outbox_busy_)) {
            return false;
        }
        if (outbox_busy_) {
            return true;  // the queue waits until the outbox has been sent
        }
    }
    std::deque<DesktopCommandRequest> taken;
    {
        std::lock_guard<std::mutex> lock(command_mutex_);
        if (outgoing_.size() <= kMaxCommandsPerPass) {
            taken.swap(outgoing_);
        } else {
            auto end = outgoing_.begin() + static_cast<std::ptrdiff_t>(kMaxCommandsPerPass);
            taken.assign(std::make_move_iterator(outgoing_.begin()), std::make_move_iterator(end));
            outgoing_.erase(outgoing_.begin(), end);
        }
    }
    while (!taken.empty()) {
        DesktopCommandRequest& request = taken.front();
        std::vector<uint8_t> payload;
        SdkError error;
        if (!encode_command_request(request, payload, error) || !transport.write_frame(payload, error)) {
            push_command_failure(request.request_id, error, "Could not write desktop command");
            push_error_event(std::move(error));
            taken.pop_front();
            // The commands behind the failed one were never tried: they go back to
            // the front of the queue, in order, and are written after the next attach.
            std::lock_guard<std::mutex> lock(command_mutex_);
            outgoing_.insert(outgoing_.begin(), std::make_move_iterator(taken.begin()),
                             std::make_move_iterator(taken.end()));
            return false;
        }
        PendingDesktopCommand pending;
        pending.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.command_timeout_ms);
        std::string id = request.request_id;
        pending.request = std::move(request);
        pending_[id] = std::move(pending);
        taken.pop_front();
    }
    return true;
}

void DesktopSessionClient::complete_command(const DesktopCommandResult& result) {
    if (complete_outbox_entry(result)) {
        return;
    }
    DesktopSessionEvent event;
    auto it = pending_.find(result.request_id);
    if (it != pending_.end()) {
        pending_.erase(it);
        event.kind = DesktopSessionEventKind::command_completed;
    } else {
        event.kind = DesktopSessionEventKind::notification;
    }
    event.result = result;
    push_event(std::move(event));
}

int32_t DesktopSessionClient::session_idle_wait_ms() const {
    const int32_t limit = max_session_idle_wait_ms_.load();
    if (pending_.empty()) {
        return limit;
    }
    auto earliest = pending_.begin()->second.deadline;
    for (const auto& entry : pending_) {
        earliest = std::min(earliest, entry.second.deadline);
    }
    // Rounded up: waking just before the deadline would only expire nothing
    // and wait again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - std::chrono::steady_clock::now());
    return static_cast<int32_t>(std::clamp<int64_t>(left.count(), 0, limit));
}

void DesktopSessionClient::check_command_timeouts() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline <= now) {
            static const SdkError timed_out = make_channel_error("Desktop session command timed out");
            push_command_failure(it->first, timed_out, "Desktop session command timed out");
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

void DesktopSessionClient::fail_all_pending(const SdkError& error) {
    for (const auto& entry : pending_) {
        push_command_failure(entry.first, error, "ZEQ desktop session closed");
    }
    pending_.clear();
    std::deque<DesktopCommandRequest> taken;
    {
        std::lock_guard<std::mutex> lock(command_mutex_);
        taken.swap(outgoing_);
    }
    for (const auto& request : taken) {
        push_command_failure(request.request_id, error, "ZEQ desktop session closed");
    }
}

}  // namespace zeq::desktop
