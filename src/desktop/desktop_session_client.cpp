/*
 * Runs the session client's worker. `attach` checks the options, resets the snapshot and command
 * queues, and starts one worker thread. The worker loops: it makes a transport, connects, sends
 * the attach request, waits for the desktop's answer, then runs the session loop that writes
 * queued commands and reads frames until the session ends; then it retries after the policy's
 * wait, or stops. The engine and worker threads share `state_` and `stop_` as atomics, and share
 * the snapshot, events and current transport, each under its own mutex. `disconnect` sets `stop_`,
 * cancels the published transport and joins the worker; `finish_worker` signals the join through
 * `worker_finished_` under `wait_mutex_`.
 */
#include "desktop/desktop_session_client.h"

#include <algorithm>
#include <utility>

#include "desktop/desktop_codec.h"

namespace zeq::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// The pointer points into `reason` and is valid only while it lives; each caller copies it into a
// `std::string` at once.
const char* reason_or(const std::string& reason, const char* fallback) {
    return reason.empty() ? fallback : reason.c_str();
}

constexpr const char* kDefaultDetachReason = "desktop-session-detached";

}  // namespace

// A null platform is allowed: `attach` then reports kUnsupportedPlatform and starts no worker.
DesktopSessionClient::DesktopSessionClient(std::unique_ptr<DesktopPlatform> platform)
    : platform_(std::move(platform)) {}

// The worker uses `platform_` and the mutexes, so it is joined here before any member is
// destroyed.
DesktopSessionClient::~DesktopSessionClient() {
    disconnect();
    // Members go in reverse order of declaration; the platform, declared first, goes last.
}

// --- engine-thread operations --------------------------------------------

bool DesktopSessionClient::attach(DesktopSessionOptions options) {
    // Ends any earlier worker first, so only one worker runs and the resets below race with no
    // thread; its `finish_worker` has already failed its pending commands.
    disconnect();
    if (!platform_) {
        push_error_event(make_sdk_error(error_codes::kUnsupportedPlatform,
                                        "No desktop transport is available for this platform",
                                        error_categories::kRuntime));
        return false;
    }
    // An app id of 0 is refused before any thread starts; the state stays disconnected, as the
    // `disconnect` above left it.
    if (options.app_id == 0) {
        push_error_event(
            make_sdk_error(error_codes::kAppIdRequired, "ZEQ appId is required", error_categories::kValidation));
        return false;
    }
    // `options` is this call's own copy, so filling the process id here leaves the caller's
    // options unchanged.
    if (options.process_id == 0) {
        options.process_id = platform_->current_process_id();
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        snapshot_ = DesktopSessionSnapshot{};
    }
    {
        std::lock_guard<std::mutex> lock(command_mutex_);
        outgoing_.clear();
        pending_.clear();
    }
    // Both flags are reset before the thread starts, and starting a thread orders these writes
    // before the worker's reads; no worker exists yet to hold `wait_mutex_`.
    stop_ = false;
    worker_finished_ = false;
    worker_ = std::thread(&DesktopSessionClient::worker_main, this, std::move(options));
    return true;
}

void DesktopSessionClient::disconnect() {
    // With no worker, the state is stored directly and no state_changed event is queued.
    if (!worker_.joinable()) {
        state_ = static_cast<int32_t>(DesktopConnectionState::disconnected);
        return;
    }
    // `stop_` is set before the notify so the predicate in `wait_before_retry` sees it and the
    // retry wait ends at once.
    stop_ = true;
    set_state(DesktopConnectionState::disconnect_requested, state_reasons::kDisconnectRequested);
    {
        // Notifying under the wait lock: a worker between its flag check and its
        // wait cannot miss the wake-up and sit out a whole retry wait.
        std::lock_guard<std::mutex> lock(wait_mutex_);
        wake_.notify_all();
    }
    {
        // A connect that begins just after a cancel forgets it (a cancel lasts
        // until the next connect) and would hold the worker for its whole
        // time-out, so the cancel is repeated until the worker has ended.
        std::unique_lock<std::mutex> wait_lock(wait_mutex_);
        // `finish_worker` sets this flag under `wait_mutex_` and notifies; `wait_for` releases the
        // lock while it sleeps. Example: a connect with a 5000 ms time-out that begins just after
        // a cancel is cancelled again within about 20 ms.
        while (!worker_finished_) {
            {
                std::lock_guard<std::mutex> lock(transport_mutex_);
                if (current_transport_ != nullptr) {
                    current_transport_->cancel();
                }
            }
            wake_.wait_for(wait_lock, kCancelRepeat);
        }
    }
    // The worker has already run `finish_worker`, so the join only waits for the thread to return.
    worker_.join();
    worker_ = std::thread();
    // `finish_worker` has already stored disconnected, so `exchange` sees no change; the non-empty
    // reason still queues the state_changed event.
    set_state(DesktopConnectionState::disconnected, state_reasons::kDisconnected);
}

void DesktopSessionClient::set_max_session_idle_wait_ms(int32_t wait_ms) {
    // Clamped so 0 or -5 become 1 ms; a running session keeps the limit it already read.
    max_session_idle_wait_ms_ = std::max<int32_t>(wait_ms, 1);
}

bool DesktopSessionClient::is_attached() const {
    return state_.load() == static_cast<int32_t>(DesktopConnectionState::attached);
}

DesktopSessionSnapshot DesktopSessionClient::current_session() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return snapshot_;
}

bool DesktopSessionClient::supports_capability(int32_t capability) const {
    // kNone and any non-positive capability count as always supported; the others need an entry
    // marked granted in the snapshot, and an empty snapshot grants none.
    if (capability <= 0) {
        return true;
    }
    std::lock_guard<std::mutex> lock(state_mutex_);
    auto it = snapshot_.capabilities.find(capability);
    return it != snapshot_.capabilities.end() && it->second;
}

// Moves everything out under the lock, so the engine thread gets events in the order they were
// pushed and none is seen twice.
std::vector<DesktopSessionEvent> DesktopSessionClient::drain_events() {
    std::lock_guard<std::mutex> lock(event_mutex_);
    std::vector<DesktopSessionEvent> drained;
    drained.reserve(events_.size());
    for (auto& event : events_) {
        drained.push_back(std::move(event));
    }
    events_.clear();
    return drained;
}

// --- events --------------------------------------------------------------

void DesktopSessionClient::set_state(DesktopConnectionState state, const char* reason) {
    // `exchange` reads and sets in one step; every caller in this file passes a non-empty reason,
    // so each call queues an event even when the state repeats.
    const int32_t value = static_cast<int32_t>(state);
    const int32_t old = state_.exchange(value);
    if (old != value || (reason != nullptr && reason[0] != '\0')) {
        DesktopSessionEvent event;
        event.kind = DesktopSessionEventKind::state_changed;
        event.state = value;
        event.reason = reason != nullptr ? reason : "";
        push_event(std::move(event));
    }
}

void DesktopSessionClient::push_event(DesktopSessionEvent event) {
    std::lock_guard<std::mutex> lock(event_mutex_);
    // The queue holds at most 512 events; when it is full the oldest is dropped, so the 513th push
    // discards the first.
    if (events_.size() >= kMaxQueuedEvents) {
        events_.pop_front();
    }
    events_.push_back(std::move(event));
}

void DesktopSessionClient::push_error_event(SdkError error) {
    // Empty code and category get defaults, and `retryable` is recomputed from the rule,
    // overriding whatever the caller set.
    if (error.code.empty()) {
        error.code = error_codes::kDesktopSessionBridgeError;
    }
    if (error.category.empty()) {
        error.category = error_categories::kChannel;
    }
    error.retryable = !is_non_retryable(error);
    DesktopSessionEvent event;
    event.kind = DesktopSessionEventKind::error;
    event.error = std::move(error);
    push_event(std::move(event));
}

// --- worker --------------------------------------------------------------

void DesktopSessionClient::set_current_transport(DesktopTransport* transport) {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    current_transport_ = transport;
}

void DesktopSessionClient::wake_worker() {
    // Like `cancel`, `wake` never blocks, so calling it under the transport
    // lock cannot hold up the worker.
    std::lock_guard<std::mutex> lock(transport_mutex_);
    // Between attempts and during the retry wait no transport is published, so nothing is woken.
    if (current_transport_ != nullptr) {
        current_transport_->wake();
    }
}

bool DesktopSessionClient::wait_before_retry(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    std::unique_lock<std::mutex> lock(wait_mutex_);
    // The predicate is checked before sleeping as well, so a stop set earlier returns false at
    // once; true means the whole wait passed.
    return !wake_.wait_until(lock, until, [this] { return stop_.load(); });
}

void DesktopSessionClient::worker_main(DesktopSessionOptions options) {
    // The policy lives for one worker, so its launch and back-off state start afresh with each
    // `attach`.
    ReconnectPolicy reconnect(options.launch_desktop_if_needed);
    std::unique_ptr<DesktopTransport> transport;

    while (!stop_) {
        // Each attempt gets a fresh transport; the previous one is released at the end of the loop
        // body.
        transport = platform_->create_transport();
        if (!transport) {
            push_error_event(make_sdk_error(error_codes::kUnsupportedPlatform,
                                            "Desktop transport is not implemented for this platform",
                                            error_categories::kRuntime));
            break;
        }
        // Published before the blocking connect so `disconnect` can cancel it from the engine
        // thread.
        set_current_transport(transport.get());

        const AttachOutcome outcome = connect_and_attach(options, *transport);
        if (outcome == AttachOutcome::attached && !stop_) {
            run_session(options, *transport);
        }
        transport->close();
        set_current_transport(nullptr);

        // give_up comes from a non-retryable error or a protocol mismatch; with
        // `reconnect_automatically` off, there is exactly one attempt.
        if (stop_ || outcome == AttachOutcome::give_up || !options.reconnect_automatically) {
            break;
        }
        launch_desktop_if_due(options, reconnect);
        set_state(DesktopConnectionState::retry_wait, state_reasons::kRetryWait);
        // False means a stop came during the wait.
        if (!wait_before_retry(reconnect.next_wait())) {
            break;
        }
        transport.reset();
    }

    transport.reset();
    // Runs last: its setting of `worker_finished_` is what lets `disconnect` go on to join.
    finish_worker();
}

void DesktopSessionClient::launch_desktop_if_due(const DesktopSessionOptions& options, ReconnectPolicy& reconnect) {
    if (!reconnect.launch_due()) {
        return;
    }
    // A failed launch with an empty message queues no error event.
    SdkError launch_error;
    const bool started = platform_->launch_desktop(options, launch_error);
    reconnect.record_launch(started);
    if (!started && !launch_error.message.empty()) {
        push_error_event(std::move(launch_error));
    }
}

void DesktopSessionClient::finish_worker() {
    // Pending commands fail and the snapshot empties before `worker_finished_` is set, so
    // `disconnect` finds them done; the state is stored without an event, and `disconnect` queues
    // that event itself.
    flush_outbox();
    session_outbox_.reset();
    fail_all_pending(make_channel_error("ZEQ desktop session closed"));
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        snapshot_ = DesktopSessionSnapshot{};
    }
    state_ = static_cast<int32_t>(DesktopConnectionState::disconnected);
    std::lock_guard<std::mutex> lock(wait_mutex_);
    worker_finished_ = true;
    wake_.notify_all();
}

// --- attach ----------------------------------------------------------------

DesktopSessionClient::AttachOutcome DesktopSessionClient::connect_and_attach(const DesktopSessionOptions& options,
                                                                             DesktopTransport& transport) {
    set_state(DesktopConnectionState::connecting, state_reasons::kConnecting);
    SdkError error;
    // After a cancel, `connect` returns false with `error` untouched; that case is caught by
    // `stop_` and reports nothing.
    if (!transport.connect(platform_->pipe_endpoint(options), options.attach_timeout_ms, error)) {
        if (stop_) {
            return AttachOutcome::stopped;
        }
        if (error.code.empty()) {
            error = make_channel_error("Could not connect to ZEQ desktop session");
        }
        return attach_failed(std::move(error));
    }

    set_state(DesktopConnectionState::attaching, state_reasons::kAttaching);
    std::vector<uint8_t> request;
    // Short-circuit: a failed encode skips the write and reports the encode error.
    if (!encode_attach_request(options, request, error) || !transport.write_frame(request, error)) {
        return attach_failed(std::move(error));
    }
    return await_attach_answer(options, transport);
}

DesktopSessionClient::AttachOutcome DesktopSessionClient::await_attach_answer(const DesktopSessionOptions& options,
                                                                              DesktopTransport& transport) {
    // The answer gets its own deadline after the connect, so one attempt can take up to twice the
    // time-out, for example 5000 ms to connect plus 5000 ms to answer.
    const auto deadline = Clock::now() + std::chrono::milliseconds(options.attach_timeout_ms);
    std::vector<uint8_t> payload;
    for (;;) {
        if (stop_) {
            return AttachOutcome::stopped;
        }
        if (Clock::now() >= deadline) {
            push_error_event(make_channel_error("Desktop session attach timed out"));
            return AttachOutcome::retry_later;
        }
        SdkError read_error;
        // Each read waits at most 25 ms while nothing arrives, so `stop_` and the deadline are
        // checked about that often.
        const DesktopReadResult result = transport.read_frame(payload, kAttachReadWaitMs, read_error);
        if (result == DesktopReadResult::no_data) {
            continue;
        }
        if (result != DesktopReadResult::frame) {
            // A close caused by a stop reports no error; the worker loop then sees `stop_` and
            // ends.
            if (!stop_) {
                push_error_event(read_error.code.empty() ? make_channel_error("Desktop session closed during attach")
                                                         : std::move(read_error));
            }
            return AttachOutcome::retry_later;
        }

        DesktopServerMessage message;
        SdkError decode_error;
        if (!decode_server_message(payload.data(), payload.size(), message, decode_error)) {
            push_error_event(std::move(decode_error));
            return AttachOutcome::retry_later;
        }
        // Results and anti-addiction changes that arrive before the answer are handled, and the
        // wait goes on.
        if (const std::optional<AttachOutcome> outcome = attach_answer(message)) {
            return *outcome;
        }
    }
}

// The message is taken by non-const reference so its session can be moved into the snapshot and
// the event.
std::optional<DesktopSessionClient::AttachOutcome> DesktopSessionClient::attach_answer(DesktopServerMessage& message) {
    switch (message.kind) {
    case DesktopServerMessageKind::error:
        return attach_failed(message.error);
    case DesktopServerMessageKind::detached: {
        DesktopSessionEvent event;
        event.kind = DesktopSessionEventKind::detached;
        event.reason = reason_or(message.detach_reason, kDefaultDetachReason);
        push_event(std::move(event));
        return AttachOutcome::retry_later;
    }
    case DesktopServerMessageKind::attached:
        return accept_attached(std::move(message.session));
    case DesktopServerMessageKind::command_result:
    case DesktopServerMessageKind::anti_addiction_changed:
        handle_server_message(message);
        return std::nullopt;
    }
    // Reached only for kinds outside the enum; the wait then goes on.
    return std::nullopt;
}

DesktopSessionClient::AttachOutcome DesktopSessionClient::accept_attached(DesktopSessionSnapshot session) {
    const std::string& version = session.desktop_protocol_version;
    // The versions must match exactly; give_up ends the worker loop even with reconnecting on.
    if (version != kDesktopProtocolVersion) {
        SdkError incompatible = make_sdk_error(error_codes::kDesktopProtocolIncompatible,
                                               version.empty() ? "Desktop does not report a compatible protocol version"
                                                               : "SDK and desktop protocol versions are incompatible",
                                               error_categories::kValidation);
        incompatible.channel_state = session.channel_state;
        incompatible.attach_state = session.attach_state;
        push_error_event(std::move(incompatible));
        return AttachOutcome::give_up;
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // The snapshot is stored before the state becomes attached, so an engine thread that sees
        // attached already finds the session.
        snapshot_ = session;
    }
    set_state(DesktopConnectionState::attached, state_reasons::kAttached);
    DesktopSessionEvent event;
    event.kind = DesktopSessionEventKind::attached;
    event.session = std::move(session);
    push_event(std::move(event));
    return AttachOutcome::attached;
}

DesktopSessionClient::AttachOutcome DesktopSessionClient::attach_failed(SdkError error) {
    // The outcome is decided before `error` is moved into the event.
    const AttachOutcome outcome = is_non_retryable(error) ? AttachOutcome::give_up : AttachOutcome::retry_later;
    push_error_event(std::move(error));
    return outcome;
}

// --- session -----------------------------------------------------------------

void DesktopSessionClient::run_session(const DesktopSessionOptions& options, DesktopTransport& transport) {
    std::vector<uint8_t> payload;
    // The outbox is read once; a later `set_outbox` does not change this session.
    session_outbox_ = outbox();
    if (session_outbox_) {
        session_outbox_->begin_session();
    }
    while (!stop_) {
        // False when a write failed: the session ends, and the worker closes the transport and may
        // retry.
        if (!write_queued_commands(options, transport)) {
            return;
        }
        // Wait for the first frame, then take every frame that is already
        // waiting: results must drain at least as fast as commands go out, or a
        // burst fills the pipe both ways and both ends block writing. The wait
        // ends early when a frame arrives or a command is queued.
        // While the outbox is being replayed the loop only takes what arrived.
        int32_t wait_ms = outbox_busy_ ? 0 : outbox_wait_ms(options, session_idle_wait_ms());
        // At most 256 frames per pass, then queued commands are written again. Example: with a 500
        // ms wait and a first frame after 100 ms, every later read in the pass waits 0 ms.
        for (size_t frames = 0; frames < kMaxFramesPerPass && !stop_; ++frames) {
            SdkError error;
            const DesktopReadResult result = transport.read_frame(payload, wait_ms, error);
            if (result == DesktopReadResult::no_data) {
                break;
            }
            if (result == DesktopReadResult::frame) {
                DesktopServerMessage message;
                if (!decode_server_message(payload.data(), payload.size(), message, error)) {
                    push_error_event(std::move(error));
                    return;
                }
                if (!handle_server_message(message)) {
                    return;
                }
                wait_ms = 0;
                continue;
            }
            // closed or failed
            if (stop_) {
                // A close caused by a stop ends the session with no detached event.
                return;
            }
            DesktopSessionEvent event;
            event.kind = DesktopSessionEventKind::detached;
            event.reason = "desktop-session-closed";
            push_event(std::move(event));
            if (result == DesktopReadResult::failed && !error.message.empty()) {
                push_error_event(std::move(error));
            }
            return;
        }
        // Checked after reading, so results that arrived in this pass complete their commands
        // before any time-out is counted.
        check_command_timeouts();
        check_outbox_deadlines();
        flush_outbox();
    }
}

// Returns false when the session must end. An attached message during a session only refreshes the
// snapshot, with no event; a non-retryable error sets `stop_`, so the worker ends without
// reconnecting and `finish_worker` leaves the state disconnected.
bool DesktopSessionClient::handle_server_message(const DesktopServerMessage& message) {
    switch (message.kind) {
    case DesktopServerMessageKind::attached: {
        std::lock_guard<std::mutex> lock(state_mutex_);
        snapshot_ = message.session;
        return true;
    }
    case DesktopServerMessageKind::command_result:
        complete_command(message.result);
        return true;
    case DesktopServerMessageKind::detached: {
        const std::string reason = reason_or(message.detach_reason, kDefaultDetachReason);
        DesktopSessionEvent event;
        event.kind = DesktopSessionEventKind::detached;
        event.reason = reason;
        push_event(std::move(event));
        fail_all_pending(make_channel_error(reason));
        return false;
    }
    case DesktopServerMessageKind::error:
        push_error_event(message.error);
        fail_all_pending(message.error);
        if (is_non_retryable(message.error)) {
            stop_ = true;
        }
        return false;
    case DesktopServerMessageKind::anti_addiction_changed: {
        DesktopSessionEvent event;
        event.kind = DesktopSessionEventKind::anti_addiction_changed;
        event.anti_addiction_status_json = message.anti_addiction_status_json;
        event.anti_addiction_event_json = message.anti_addiction_event_json;
        push_event(std::move(event));
        return true;
    }
    }
    return true;
}

}  // namespace zeq::desktop
