/*
 * Test doubles for DesktopSessionClient. ScriptedDesktop exchanges protobuf messages as whole
 * frames over one end of a memory pipe. ProbePlatform wraps every transport from
 * MemoryDesktopPlatform in a ProbeTransport, and all of these share one Controls block, so
 * park_reads, release_reads, fail_next_writes and wait_frames_handled act on each transport it
 * created. Every change to the shared counters is signalled on `changed`, which the waits depend
 * on. EventLog drains the client's events into its own list and polls predicates over that list
 * until a deadline.
 */
#include "support/scripted_desktop.h"

#include <sstream>
#include <thread>

namespace zeq::desktop::testing {

using Clock = std::chrono::steady_clock;

// --- scripted desktop ----------------------------------------------------

bool ScriptedDesktop::read(pb::DesktopSessionClientMessage& message, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> payload;
    if (!end_->read_frame(payload, timeout)) {
        return false;
    }
    // Returns false on timeout, on a closed pipe, or on bytes that do not parse.
    return message.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
}

pb::DesktopSessionAttachRequest ScriptedDesktop::expect_attach_and_accept(bool achievements) {
    pb::DesktopSessionClientMessage message;
    // EXPECT is non-fatal, so on failure the desktop still answers and returns an empty request.
    EXPECT_TRUE(read(message)) << "no attach request arrived";
    EXPECT_EQ(message.body_case(), pb::DesktopSessionClientMessage::kAttach);
    // The reply goes out before returning, so the client can finish attaching while the test goes
    // on.
    send(attached_message(achievements));
    return message.attach();
}

pb::DesktopSessionCommandRequest ScriptedDesktop::expect_command() {
    pb::DesktopSessionClientMessage message;
    EXPECT_TRUE(read(message)) << "no command arrived";
    EXPECT_EQ(message.body_case(), pb::DesktopSessionClientMessage::kCommand);
    return message.command();
}

void ScriptedDesktop::send(const pb::DesktopSessionServerMessage& message) {
    std::string bytes = message.SerializeAsString();
    // A failing ASSERT_TRUE returns only from this void function; the test goes on with a fatal
    // failure recorded.
    ASSERT_TRUE(end_->write_frame(std::vector<uint8_t>(bytes.begin(), bytes.end())));
}

void ScriptedDesktop::send_result(const std::string& request_id, bool success, const std::string& code) {
    pb::DesktopSessionServerMessage message;
    message.mutable_command_result()->set_request_id(request_id);
    message.mutable_command_result()->set_success(success);
    message.mutable_command_result()->set_code(code);
    send(message);
}

void ScriptedDesktop::send_raw(const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(end_->write_bytes(bytes.data(), bytes.size()));
}

pb::DesktopSessionServerMessage attached_message(bool achievements, const std::string& version) {
    pb::DesktopSessionServerMessage message;
    auto* attached = message.mutable_attached();
    // Fixed identity values that tests can compare against what the client reports.
    attached->set_desktop_session_id("session-1");
    attached->set_user_id("user-7");
    attached->set_app_id(4242);
    attached->set_desktop_protocol_version(version);
    attached->set_channel_state("channel-open");
    attached->set_attach_state("attach-ok");
    attached->mutable_capabilities()->set_achievements(achievements);
    attached->mutable_capabilities()->set_user_context(true);
    return message;
}

// --- probe transport -----------------------------------------------------

bool ProbeTransport::connect(const std::string& endpoint, int64_t timeout_ms, SdkError& error) {
    // Cleared so that a transport connecting again after a cancel can be parked once more.
    cancelled_ = false;
    return inner_->connect(endpoint, timeout_ms, error);
}

bool ProbeTransport::write_frame(const std::vector<uint8_t>& payload, SdkError& error) {
    {
        std::lock_guard<std::mutex> lock(controls_->mutex);
        // Each injected failure uses up one count and skips the inner transport, so nothing
        // reaches the pipe; fail_next_writes(2) fails two writes and lets the third through.
        if (controls_->failing_writes > 0) {
            --controls_->failing_writes;
            error = make_sdk_error(error_codes::kDesktopSessionBridgeError,
                                   "Could not write desktop session pipe: injected", error_categories::kChannel);
            return false;
        }
    }
    return inner_->write_frame(payload, error);
}

DesktopReadResult ProbeTransport::read_frame(std::vector<uint8_t>& payload, int32_t idle_wait_ms, SdkError& error) {
    {
        std::unique_lock<std::mutex> lock(controls_->mutex);
        // Counts every read call, parked or not, across all transports that share the controls.
        ++controls_->reads_entered;
        if (controls_->hold_reads) {
            // Notifies so that park_reads' wait sees a parked reader.
            ++controls_->parked_readers;
            controls_->changed.notify_all();
            // The reader waits until release_reads clears hold_reads or cancel sets cancelled_, so
            // a cancelled client never stays stuck at the gate.
            controls_->changed.wait(lock, [&] { return !controls_->hold_reads || cancelled_; });
            --controls_->parked_readers;
        }
        // Notified even when not parked, so wait_frames_handled can observe the new reads_entered.
        controls_->changed.notify_all();
    }
    // The real read runs without the lock, so a long idle wait blocks no other control.
    DesktopReadResult result = inner_->read_frame(payload, idle_wait_ms, error);
    if (result == DesktopReadResult::frame) {
        std::lock_guard<std::mutex> lock(controls_->mutex);
        ++controls_->frames_delivered;
        controls_->changed.notify_all();
    }
    return result;
}

void ProbeTransport::cancel() {
    // The flag is set before notifying under the mutex, so a reader between its predicate check
    // and its wait cannot miss the wakeup.
    cancelled_ = true;
    {
        std::lock_guard<std::mutex> lock(controls_->mutex);
        controls_->changed.notify_all();
    }
    inner_->cancel();
}

void ProbeTransport::close() {
    // Cancels first, so a reader parked at the gate is released before the inner transport closes.
    cancel();
    inner_->close();
}

// --- probe platform ------------------------------------------------------

std::unique_ptr<DesktopTransport> ProbePlatform::create_transport() {
    // A null transport is passed on unchanged, and no creation time is recorded for it.
    std::unique_ptr<DesktopTransport> inner = MemoryDesktopPlatform::create_transport();
    if (!inner) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(times_mutex_);
        times_.push_back(Clock::now());
    }
    return std::make_unique<ProbeTransport>(std::move(inner), controls_);
}

std::vector<std::chrono::steady_clock::time_point> ProbePlatform::creation_times() {
    std::lock_guard<std::mutex> lock(times_mutex_);
    return times_;
}

bool ProbePlatform::park_reads() {
    std::unique_lock<std::mutex> lock(controls_->mutex);
    controls_->hold_reads = true;
    // False if no reader parks within kGenerous; hold_reads stays set either way until
    // release_reads.
    return controls_->changed.wait_for(lock, kGenerous, [&] { return controls_->parked_readers > 0; });
}

void ProbePlatform::release_reads() {
    std::lock_guard<std::mutex> lock(controls_->mutex);
    controls_->hold_reads = false;
    controls_->changed.notify_all();
}

void ProbePlatform::fail_next_writes(int count) {
    std::lock_guard<std::mutex> lock(controls_->mutex);
    // Replaces the remaining count; it does not add to it.
    controls_->failing_writes = count;
}

bool ProbePlatform::wait_frames_handled(int frames) {
    std::unique_lock<std::mutex> lock(controls_->mutex);
    // After N frames the client has handled the last one once it enters read N+1; e.g. frames=2
    // waits for a third read. Reads that return no frame also count.
    return controls_->changed.wait_for(
        lock, kGenerous, [&] { return controls_->frames_delivered >= frames && controls_->reads_entered > frames; });
}

// --- events --------------------------------------------------------------

void EventLog::poll() {
    // Drained events are kept in events_ until clear(), so predicates see the whole history.
    for (auto& event : client_.drain_events()) {
        events_.push_back(std::move(event));
    }
}

bool EventLog::wait_for(const std::function<bool(const std::vector<DesktopSessionEvent>&)>& done,
                        std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        poll();
        if (done(events_)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        // The client offers no event notification (the engine polls once per
        // frame); poll the same way, at a short interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool EventLog::wait_for_state(DesktopConnectionState state, std::chrono::milliseconds timeout) {
    // Only events collected after this call are searched; states already in events_ do not count.
    const size_t from = events_.size();
    return wait_for(
        [&](const std::vector<DesktopSessionEvent>& events) {
            for (size_t i = from; i < events.size(); ++i) {
                if (events[i].kind == DesktopSessionEventKind::state_changed &&
                    events[i].state == static_cast<int32_t>(state)) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

bool EventLog::wait_for_kind(DesktopSessionEventKind kind, int count, std::chrono::milliseconds timeout) {
    // Unlike wait_for_state, this counts every collected event, including those from before the
    // call.
    return wait_for(
        [&](const std::vector<DesktopSessionEvent>& events) {
            int seen = 0;
            for (const auto& event : events) {
                seen += event.kind == kind ? 1 : 0;
            }
            return seen >= count;
        },
        timeout);
}

std::vector<DesktopSessionEvent> EventLog::of_kind(DesktopSessionEventKind kind) const {
    std::vector<DesktopSessionEvent> out;
    for (const auto& event : events_) {
        if (event.kind == kind) {
            out.push_back(event);
        }
    }
    return out;
}

int EventLog::count_state(DesktopConnectionState state) const {
    int count = 0;
    for (const auto& event : events_) {
        // Counts only the events collected so far; it does not poll.
        count += (event.kind == DesktopSessionEventKind::state_changed && event.state == static_cast<int32_t>(state))
                     ? 1
                     : 0;
    }
    return count;
}

bool wait_for_connection_state(const DesktopSessionClient& client, DesktopConnectionState state,
                               std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Reads the state directly and drains no events, so an EventLog on the same client loses
    // nothing.
    while (client.connection_state() != static_cast<int32_t>(state)) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string describe(const std::vector<DesktopSessionEvent>& events) {
    // Indexed by the enum's numeric value, so the order must match DesktopSessionEventKind.
    static const char* const kNames[] = {"state",          "attached", "completed", "notification",
                                         "anti_addiction", "detached", "error"};
    std::ostringstream out;
    for (const auto& event : events) {
        out << kNames[static_cast<int>(event.kind)];
        if (event.kind == DesktopSessionEventKind::state_changed) {
            out << "(" << event.state << " " << event.reason << ")";
        } else if (event.kind == DesktopSessionEventKind::error) {
            out << "(" << event.error.code << ": " << event.error.message << ")";
        } else if (event.kind == DesktopSessionEventKind::detached) {
            out << "(" << event.reason << ")";
        } else if (event.kind == DesktopSessionEventKind::command_completed ||
                   event.kind == DesktopSessionEventKind::notification) {
            // substr(0, 6) returns the whole id when it is shorter.
            out << "(" << event.result.request_id.substr(0, 6) << " " << event.result.code << ")";
        }
        out << "; ";
    }
    return out.str();
}

}  // namespace zeq::desktop::testing
