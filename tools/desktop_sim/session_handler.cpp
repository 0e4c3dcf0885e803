/*
 * Runs one simulated desktop session per connection. on_frame parses client messages and answers
 * attach and commands as the ConnectionPlan says. Every outgoing frame or close becomes a Pending
 * item with a due time and an order number, and the caller drains them with take_due and can sleep
 * until next_due_ms. The attached state is carried on queued items and changes only when an item
 * is due, either in apply_session_changes before a frame is handled or in take_due. A close clears
 * everything still queued and stops all further output.
 */
#include "desktop_sim/session_handler.h"

#include <algorithm>
#include <climits>

#include "desktop/desktop_frame.h"
#include "desktop/identifier.h"
#include "desktop_session.pb.h"
#include "desktop_sim/sim_commands.h"
#include "desktop_sim/sim_log.h"

namespace zeq::desktop_sim {
namespace {

namespace pb = velto::desktop::sdk::session;

// One above the largest frame a reader accepts.
constexpr uint32_t kOversizedLength = 16u * 1024u * 1024u + 1u;
// A partial frame announces this many payload bytes and sends only the first few.
constexpr uint32_t kPartialAnnouncedBytes = 64;
// The payload is 10 bytes although the header announces kPartialAnnouncedBytes (64).
constexpr size_t kPartialSentBytes = 10;

// Maps command type numbers to names for log lines only; any unlisted type logs as "other".
const char* command_name(int32_t type) {
    switch (type) {
    case 1:
        return "ping";
    case 2:
        return "unlock";
    case 3:
        return "progress";
    case 5:
        return "get capabilities";
    case 16:
        return "clear achievements";
    case 22:
        return "get user profile";
    default:
        return "other";
    }
}

// Uses protobuf reflection by field number. Numbers with no field, or with a non-bool field, are
// skipped without error.
void set_capability(pb::DesktopSessionCapabilitySet& set, int32_t field_number) {
    const auto* field = set.GetDescriptor()->FindFieldByNumber(field_number);
    if (field != nullptr && field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_BOOL) {
        set.GetReflection()->SetBool(&set, field, true);
    }
}

// Fills `error` and returns true when this desktop turns the request down.
bool refuse_attach(const pb::DesktopSessionAttachRequest& request, uint32_t required_app_id,
                   pb::DesktopSessionError& error) {
    // The checks run in order and the first failure is reported. For example, protocol "2" with
    // app id 0 yields only DESKTOP_PROTOCOL_INCOMPATIBLE. Every refusal is "validation" except an
    // app id mismatch, which is "runtime".
    std::string category = "validation";
    if (request.protocol_version() != "1") {
        error.set_code("DESKTOP_PROTOCOL_INCOMPATIBLE");
        error.set_message("Desktop protocol version \"" + request.protocol_version() + "\" is not supported");
    } else if (request.app_id() == 0) {
        error.set_code("APP_ID_REQUIRED");
        error.set_message("An app id is required");
    } else if (request.executable_path().empty()) {
        error.set_code("EXECUTABLE_PATH_REQUIRED");
        error.set_message("An executable path is required");
    } else if (required_app_id != 0 && request.app_id() != required_app_id) {
        error.set_code("APP_ID_MISMATCH");
        error.set_message("App id " + std::to_string(request.app_id()) + " does not belong to this desktop session");
        category = "runtime";
    } else {
        return false;
    }
    error.set_category(category);
    error.set_channel_state("connected");
    error.set_attach_state("rejected");
    return true;
}

}  // namespace

// A fixed payload for the garbage action. It is framed normally, so the frame header itself stays
// valid.
std::vector<uint8_t> garbage_payload() { return {0x0A, 0x05, 'z', 'e', 'q'}; }

SessionHandler::SessionHandler(const SimConfig& config, ConnectionPlan plan, AchievementStore& store,
                               int64_t connection_index)
    : config_(config),
      plan_(std::move(plan)),
      store_(store),
      label_("conn " + std::to_string(connection_index)),
      protocol_version_(plan_.protocol_version.value_or(config.protocol_version)) {
    // Each handler gets a freshly generated session id. Plan overrides win, and config values fill
    // in whatever the plan leaves unset.
    session_.session_id = zeq::desktop::generate_identifier();
    session_.user_id = plan_.user_id.value_or(config.user_id);
    session_.account_id = plan_.account_id.value_or(config.account_id);
    session_.nickname = plan_.nickname.value_or(config.nickname);
    session_.display_tag = config.display_tag;
    session_.capabilities = plan_.capabilities.value_or(config.capabilities);
}

void SessionHandler::on_frame(const uint8_t* data, size_t size, int64_t now_ms) {
    // Once closing, frames are dropped unread.
    if (closing_) {
        return;
    }
    // Runs before parsing so that attached_ already reflects replies that were due by now, such as
    // an attached answer queued at an earlier time.
    apply_session_changes(now_ms);
    pb::DesktopSessionClientMessage message;
    // The size check is needed because ParseFromArray takes an int length.
    if (size > static_cast<size_t>(INT_MAX) || !message.ParseFromArray(data, static_cast<int>(size))) {
        on_bad_stream("a frame that is not a client message", now_ms);
        return;
    }
    switch (message.body_case()) {
    case pb::DesktopSessionClientMessage::kAttach:
        handle_attach(message.attach(), now_ms);
        break;
    case pb::DesktopSessionClientMessage::kCommand:
        handle_command(message.command(), now_ms);
        break;
    default:
        on_bad_stream("a client message without a body", now_ms);
        break;
    }
}

void SessionHandler::on_bad_stream(const std::string& reason, int64_t now_ms) {
    if (closing_) {
        return;
    }
    sim_log(label_ + ": received " + reason + "; closing the connection");
    // What was already due still goes out; nothing scheduled for later does.
    pending_.erase(
        std::remove_if(pending_.begin(), pending_.end(), [now_ms](const Pending& p) { return p.due_ms > now_ms; }),
        pending_.end());
    queue_close(now_ms, "closed after a bad frame");
    closing_ = true;
}

void SessionHandler::handle_attach(const AttachRequest& request, int64_t now_ms) {
    // The app id and executable path are recorded even when the attach is then refused.
    session_.app_id = request.app_id();
    executable_path_ = request.executable_path();
    sim_log(label_ + ": attach request (protocol \"" + printable(request.protocol_version()) + "\", app " +
            std::to_string(request.app_id()) + ", pid " + std::to_string(request.process_id()) + ")");

    pb::DesktopSessionServerMessage reply;
    switch (plan_.attach_reply) {
    case AttachReply::error: {
        auto* error = reply.mutable_error();
        error->set_code(plan_.error_code);
        error->set_category(plan_.error_category);
        error->set_message(plan_.error_message);
        queue_message(reply, now_ms, "sent error " + plan_.error_code + " for attach");
        break;
    }
    case AttachReply::detached:
        reply.mutable_detached()->set_reason(plan_.detach_reason);
        queue_message(reply, now_ms, "sent detached for attach");
        break;
    // Nothing is queued, so attached_ stays false and commands keep failing with
    // DESKTOP_SESSION_REQUIRED.
    case AttachReply::silence:
        sim_log(label_ + ": leaving attach unanswered");
        break;
    case AttachReply::attached: {
        pb::DesktopSessionError refusal;
        if (refuse_attach(request, config_.required_app_id, refusal)) {
            *reply.mutable_error() = refusal;
            queue_message(reply, now_ms, "sent error " + refusal.code() + " for attach");
        } else {
            build_attached(reply);
            queue_message(reply, now_ms,
                          "sent attached (session " + session_.session_id + ", protocol \"" +
                              printable(protocol_version_) + "\")");
            // pending_.back() is the attached frame just queued. The session turns on only when
            // that frame is due, not now.
            pending_.back().session = Session::on;
        }
        break;
    }
    }

    // after_ms actions are scheduled once, relative to the first attach; repeated attaches do not
    // reschedule them.
    if (!attach_seen_) {
        attach_seen_ = true;
        for (const TimedAction& timed : plan_.actions) {
            if (timed.trigger == TimedAction::Trigger::after_ms) {
                queue_action(timed.action, now_ms + timed.amount);
            }
        }
    }
}

void SessionHandler::handle_command(const CommandRequest& request, int64_t now_ms) {
    // Every command counts, including those refused for missing attach, so rule and trigger
    // numbers follow arrival order.
    ++commands_;
    const int32_t type = static_cast<int32_t>(request.command());
    sim_log(label_ + ": command #" + std::to_string(commands_) + " type " + std::to_string(type) + " (" +
            command_name(type) + "), request " + printable(request.request_id()) +
            (request.string_value().empty() ? "" : ", key " + printable(request.string_value())));

    const ResultRule rule = plan_.rule_for_command(commands_);
    pb::DesktopSessionServerMessage reply;
    auto* response = reply.mutable_command_result();
    // Without attach the command fails whatever the rule says, but a delay or drop rule below
    // still applies to that failure.
    if (!attached_) {
        response->set_request_id(request.request_id());
        set_command_failure(*response, "DESKTOP_SESSION_REQUIRED", "Attach before sending commands");
    } else if (rule.mode == ResultRule::Mode::fail) {
        response->set_request_id(request.request_id());
        set_command_failure(*response, rule.fail_code, rule.fail_message);
    } else {
        // Only here is the command run against the session and store; fail mode skips it, so
        // nothing is applied.
        run_command(session_, store_, request, *response);
    }

    // A dropped result keeps due at now_ms, so after_commands actions for this command fire at
    // once.
    int64_t due = now_ms;
    if (rule.mode == ResultRule::Mode::drop) {
        sim_log(label_ + ": dropping the result of request " + printable(request.request_id()));
    } else {
        // Example: delay 500 at now 1000 gives due 1500. An action triggered by this command also
        // gets 1500 with a higher order, so it follows the result.
        due = now_ms + (rule.mode == ResultRule::Mode::delay ? rule.delay_ms : 0);
        queue_message(reply, due,
                      "sent command_result for request " + printable(request.request_id()) + " (" +
                          (response->success() ? "success" : "failure") + ", " + response->code() + ")");
    }
    for (const TimedAction& timed : plan_.actions) {
        if (timed.trigger == TimedAction::Trigger::after_commands && timed.amount == commands_) {
            queue_action(timed.action, due);
        }
    }
}

void SessionHandler::build_attached(ServerMessage& message) const {
    auto* attached = message.mutable_attached();
    attached->set_desktop_session_id(session_.session_id);
    attached->set_user_id(session_.user_id);
    attached->set_account_id(session_.account_id);
    attached->set_login_state("signed-in");
    attached->set_app_id(session_.app_id);
    auto* capabilities = attached->mutable_capabilities();
    // Each capability field number is set to true through set_capability; all other flags stay
    // false.
    for (int32_t field_number : session_.capabilities) {
        set_capability(*capabilities, field_number);
    }
    attached->set_validated_executable_path(executable_path_);
    attached->set_install_root(config_.install_root);
    attached->set_message("Attached to the desktop simulator");
    auto* profile = attached->mutable_user_profile();
    profile->set_nickname(session_.nickname);
    profile->set_display_tag(session_.display_tag);
    profile->set_avatar_available(false);
    attached->set_channel_state("connected");
    attached->set_attach_state("attached");
    attached->set_attach_source("pipe");
    attached->set_anti_addiction_status_json("{\"restricted\":false}");
    attached->set_anti_addiction_event_json("");
    attached->set_desktop_protocol_version(protocol_version_);
}

void SessionHandler::queue_action(const ScenarioAction& action, int64_t due_ms) {
    using Kind = ScenarioAction::Kind;
    pb::DesktopSessionServerMessage message;
    switch (action.kind) {
    case Kind::anti_addiction: {
        auto* event = message.mutable_anti_addiction_changed();
        event->set_anti_addiction_status_json(action.first);
        event->set_anti_addiction_event_json(action.second);
        queue_message(message, due_ms, "sent anti_addiction_changed");
        return;
    }
    case Kind::attached:
        build_attached(message);
        queue_message(message, due_ms, "sent attached again (session " + session_.session_id + ")");
        // Re-sending attached turns the session on when due; detached below turns it off.
        pending_.back().session = Session::on;
        return;
    case Kind::unsolicited_result: {
        auto* result = message.mutable_command_result();
        result->set_request_id(action.first.empty() ? zeq::desktop::generate_identifier() : action.first);
        result->set_success(true);
        result->set_code("OK");
        result->set_message("Unsolicited result from the desktop simulator");
        result->set_content_json("{\"unsolicited\":true}");
        queue_message(message, due_ms, "sent unsolicited command_result " + printable(result->request_id()));
        return;
    }
    case Kind::detached:
        message.mutable_detached()->set_reason(action.first);
        queue_message(message, due_ms, "sent detached (" + printable(action.first) + ")");
        pending_.back().session = Session::off;
        return;
    case Kind::error: {
        auto* error = message.mutable_error();
        error->set_code(action.first);
        error->set_category(action.second);
        error->set_message(action.third);
        queue_message(message, due_ms, "sent error " + printable(action.first));
        return;
    }
    case Kind::garbage:
        queue_bytes(zeq::desktop::encode_desktop_frame(garbage_payload()), due_ms, "sent a garbage frame");
        return;
    case Kind::oversized: {
        // Only a header is sent, announcing kOversizedLength bytes with no payload following.
        std::vector<uint8_t> header(zeq::desktop::kDesktopFrameHeaderBytes);
        zeq::desktop::encode_desktop_frame_header(kOversizedLength, header.data());
        queue_bytes(std::move(header), due_ms, "sent an oversized frame header");
        return;
    }
    case Kind::partial_frame: {
        // The rest never follows: the client is left inside a frame.
        std::vector<uint8_t> frame(zeq::desktop::kDesktopFrameHeaderBytes + kPartialSentBytes, 0x08);
        zeq::desktop::encode_desktop_frame_header(kPartialAnnouncedBytes, frame.data());
        queue_bytes(std::move(frame), due_ms, "sent a frame header and part of its payload");
        return;
    }
    case Kind::close:
        queue_close(due_ms, "closing the pipe as scripted");
        return;
    }
}

void SessionHandler::queue_message(const ServerMessage& message, int64_t due_ms, std::string note) {
    std::string bytes;
    // Serializes the message and frames it with the desktop frame header before queueing.
    message.SerializeToString(&bytes);
    queue_bytes(zeq::desktop::encode_desktop_frame(std::vector<uint8_t>(bytes.begin(), bytes.end())), due_ms,
                std::move(note));
}

void SessionHandler::queue_bytes(std::vector<uint8_t> frame, int64_t due_ms, std::string note) {
    Pending pending;
    pending.due_ms = due_ms;
    // order grows with every queued item and breaks ties between items with the same due time,
    // keeping queue order.
    pending.order = next_order_++;
    pending.action.kind = SimAction::Kind::send;
    pending.action.frame = std::move(frame);
    pending.action.note = label_ + ": " + note;
    pending_.push_back(std::move(pending));
}

void SessionHandler::queue_close(int64_t due_ms, std::string note) {
    Pending pending;
    pending.due_ms = due_ms;
    pending.order = next_order_++;
    pending.action.kind = SimAction::Kind::close;
    pending.action.note = label_ + ": " + note;
    pending_.push_back(std::move(pending));
}

// Only attached_ changes here; the items stay queued. Resetting session to unchanged keeps
// take_due from applying the change again when the frame is sent.
void SessionHandler::apply_session_changes(int64_t now_ms) {
    // Sorted like take_due so that the last change due wins.
    std::vector<Pending*> due;
    for (Pending& p : pending_) {
        if (p.due_ms <= now_ms && p.session != Session::unchanged) {
            due.push_back(&p);
        }
    }
    std::sort(due.begin(), due.end(), [](const Pending* a, const Pending* b) {
        return a->due_ms != b->due_ms ? a->due_ms < b->due_ms : a->order < b->order;
    });
    for (Pending* p : due) {
        attached_ = p->session == Session::on;
        p->session = Session::unchanged;
    }
}

std::vector<SimAction> SessionHandler::take_due(int64_t now_ms) {
    std::vector<SimAction> out;
    if (closed_) {
        return out;
    }
    // stable_partition keeps items not yet due at the front in their original order; the due ones
    // are moved out and erased.
    auto split = std::stable_partition(pending_.begin(), pending_.end(),
                                       [now_ms](const Pending& p) { return p.due_ms > now_ms; });
    std::vector<Pending> due(std::make_move_iterator(split), std::make_move_iterator(pending_.end()));
    pending_.erase(split, pending_.end());
    // Sorted by due time, then by order, so output follows schedule and then queue order.
    std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
        return a.due_ms != b.due_ms ? a.due_ms < b.due_ms : a.order < b.order;
    });
    for (Pending& item : due) {
        if (item.session != Session::unchanged) {
            attached_ = item.session == Session::on;
        }
        const bool is_close = item.action.kind == SimAction::Kind::close;
        out.push_back(std::move(item.action));
        // A close ends the session: later items in this batch and everything still queued are
        // discarded, and further calls return nothing.
        if (is_close) {
            closed_ = true;
            pending_.clear();
            break;
        }
    }
    return out;
}

// Returns -1 when nothing is left or the session is closed; otherwise the earliest due time, which
// may already be at or before now.
int64_t SessionHandler::next_due_ms() const {
    if (closed_ || pending_.empty()) {
        return -1;
    }
    int64_t next = pending_.front().due_ms;
    for (const Pending& p : pending_) {
        next = std::min(next, p.due_ms);
    }
    return next;
}

}  // namespace zeq::desktop_sim
