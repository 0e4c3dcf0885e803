#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "desktop/achievement_outbox.h"
#include "desktop/desktop_platform.h"
#include "desktop/desktop_transport.h"
#include "desktop/desktop_types.h"
#include "desktop/reconnect_policy.h"
#include "desktop/sdk_error.h"

namespace zeq::desktop {

enum class DesktopConnectionState : int32_t {
    disconnected = 0,
    connecting = 1,
    attaching = 2,
    attached = 3,
    retry_wait = 4,
    disconnect_requested = 5,
};

namespace state_reasons {
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kConnecting = "desktop-session-connecting";
inline constexpr const char* kAttaching = "desktop-session-attaching";
inline constexpr const char* kAttached = "desktop-session-attached";
inline constexpr const char* kRetryWait = "desktop-session-retry-wait";
inline constexpr const char* kDisconnectRequested = "disconnect-requested";
}  // namespace state_reasons

enum class DesktopSessionEventKind : int32_t {
    state_changed = 0,
    attached = 1,
    command_completed = 2,
    notification = 3,
    anti_addiction_changed = 4,
    detached = 5,
    error = 6,
};

// Everything the session client reports to the game, one record per event.
struct DesktopSessionEvent {
    DesktopSessionEventKind kind = DesktopSessionEventKind::state_changed;
    int32_t state = 0;
    std::string reason;
    DesktopSessionSnapshot session;
    DesktopCommandResult result;
    std::string anti_addiction_status_json;
    std::string anti_addiction_event_json;
    SdkError error;
};

struct PendingDesktopCommand {
    DesktopCommandRequest request;
    std::chrono::steady_clock::time_point deadline;
};

// Keeps a game attached to the desktop client. Public operations run on the
// engine thread; one worker thread per attach does all pipe I/O and reports
// through a bounded event queue that the engine thread drains.
class DesktopSessionClient {
public:
    static constexpr size_t kMaxQueuedEvents = 512;
    static constexpr int32_t kAttachReadWaitMs = 25;
    // The longest idle wait of an attached session. Queued commands and
    // arriving frames end it early (the transport's `wake`), and it never
    // runs past the earliest command deadline, so an idle session wakes about
    // twice a second and nothing waits on it.
    static constexpr int32_t kMaxSessionIdleWaitMs = 500;
    static constexpr size_t kMaxCommandsPerPass = 32;
    static constexpr size_t kMaxFramesPerPass = 256;
    // How often a stop repeats its cancel while the worker has not ended.
    static constexpr std::chrono::milliseconds kCancelRepeat{20};

    explicit DesktopSessionClient(std::unique_ptr<DesktopPlatform> platform);
    ~DesktopSessionClient();
    DesktopSessionClient(const DesktopSessionClient&) = delete;
    DesktopSessionClient& operator=(const DesktopSessionClient&) = delete;

    bool attach(DesktopSessionOptions options);
    void disconnect();

    int32_t connection_state() const { return state_.load(); }
    bool is_attached() const;
    DesktopSessionSnapshot current_session() const;
    bool supports_capability(int32_t capability) const;

    // Accepts a command for sending; returns its request id, or "" when refused
    // (the reason arrives as an error event).
    std::string send_command(int32_t command_type, int32_t required_capability, std::string string_value,
                             std::string content_json, std::vector<uint8_t> content_bytes);

    std::vector<DesktopSessionEvent> drain_events();

    // With an outbox, achievement commands go through it: accepted in any
    // state (the entry is on the disk first), replayed after each attach
    // before anything else, and answered by `command_completed` once the
    // desktop answered them for good. Null turns the outbox off. Set it
    // before `attach`: a worker that is running keeps the outbox it started
    // its session with until that session ends.
    void set_outbox(std::shared_ptr<AchievementOutbox> outbox);
    std::shared_ptr<AchievementOutbox> outbox() const;
    // Queues an error event for the game, as the client's own errors are
    // (code and category filled when empty, `retryable` by the rule).
    void report_error(SdkError error) { push_error_event(std::move(error)); }
    // An unlock, progress report or clear: into the outbox when there is one
    // (`entry.request_ids` is filled here), else `send_command` with
    // capability `achievements`. Returns the request id, or "" when refused.
    std::string send_achievement_command(OutboxEntry entry);

    // Replaces kMaxSessionIdleWaitMs for the sessions that follow (tests use
    // a long one to show that nothing waits it out). At least 1 ms.
    void set_max_session_idle_wait_ms(int32_t wait_ms);

private:
    void set_state(DesktopConnectionState state, const char* reason);
    void push_event(DesktopSessionEvent event);
    void push_error_event(SdkError error);

    // How an attempt to attach ended.
    enum class AttachOutcome {
        attached,     // the session runs on this transport
        retry_later,  // failed; another attempt may succeed
        give_up,      // failed for good (a non-retryable error)
        stopped,      // a stop came first
    };

    void worker_main(DesktopSessionOptions options);
    // Connects, sends the attach request and waits for the desktop's answer
    // (worker only).
    AttachOutcome connect_and_attach(const DesktopSessionOptions& options, DesktopTransport& transport);
    AttachOutcome await_attach_answer(const DesktopSessionOptions& options, DesktopTransport& transport);
    // The outcome a message read while attaching decides; none while the
    // desktop has not answered the attach yet.
    std::optional<AttachOutcome> attach_answer(DesktopServerMessage& message);
    AttachOutcome accept_attached(DesktopSessionSnapshot session);
    // Reports `error`; give_up when it is non-retryable, else retry_later.
    AttachOutcome attach_failed(SdkError error);
    // Launches the desktop when the policy says so, the first time only.
    void launch_desktop_if_due(const DesktopSessionOptions& options, ReconnectPolicy& reconnect);
    // What is left when the worker ends: pending commands fail, the session is gone.
    void finish_worker();
    void run_session(const DesktopSessionOptions& options, DesktopTransport& transport);
    bool handle_server_message(const DesktopServerMessage& message);
    bool wait_before_retry(std::chrono::milliseconds wait);
    void set_current_transport(DesktopTransport* transport);
    // Ends the current transport's idle wait so the worker looks at its queue.
    void wake_worker();

    // How long the session loop may wait for input: until the earliest
    // command deadline, at most the idle limit (worker only).
    int32_t session_idle_wait_ms() const;

    // Commands (desktop_commands.cpp).
    bool write_queued_commands(const DesktopSessionOptions& options, DesktopTransport& transport);
    // Writes the outbox entries due in this session (a pass's worth); false
    // when a write failed. `outbox_busy` stays true while some are still due.
    bool write_outbox_entries(const DesktopSessionOptions& options, DesktopTransport& transport,
                              AchievementOutbox& outbox, bool& outbox_busy);
    // True when the result belonged to an outbox entry (events pushed here).
    bool complete_outbox_entry(const DesktopCommandResult& result);
    // Outbox entries unanswered at their deadline are retried or given up.
    void check_outbox_deadlines();
    // `limit`, or less when an outbox deadline or back-off ends sooner.
    int32_t outbox_wait_ms(const DesktopSessionOptions& options, int32_t limit) const;
    // An ACHIEVEMENT_OUTBOX_GAVE_UP error event for every call of each entry.
    void report_outbox_give_ups(const std::vector<OutboxGiveUp>& gave_up);
    void flush_outbox();
    void complete_command(const DesktopCommandResult& result);
    void check_command_timeouts();
    void fail_all_pending(const SdkError& error);
    void push_command_failure(const std::string& request_id, const SdkError& error, const char* default_message);

    std::unique_ptr<DesktopPlatform> platform_;
    std::atomic<int32_t> state_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> max_session_idle_wait_ms_{kMaxSessionIdleWaitMs};
    std::thread worker_;

    mutable std::mutex state_mutex_;
    DesktopSessionSnapshot snapshot_;

    std::mutex command_mutex_;
    std::deque<DesktopCommandRequest> outgoing_;
    std::unordered_map<std::string, PendingDesktopCommand> pending_;  // worker only

    std::mutex event_mutex_;
    std::deque<DesktopSessionEvent> events_;

    std::mutex wait_mutex_;
    std::condition_variable wake_;
    bool worker_finished_ = false;  // under wait_mutex_; set as the worker ends

    std::mutex transport_mutex_;
    DesktopTransport* current_transport_ = nullptr;

    mutable std::mutex outbox_mutex_;
    std::shared_ptr<AchievementOutbox> outbox_;
    std::shared_ptr<AchievementOutbox> session_outbox_;  // worker only: the outbox of this session
    bool outbox_busy_ = false;                           // worker only: entries still due this session
};

}  // namespace zeq::desktop
