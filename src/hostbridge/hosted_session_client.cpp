/*
 * Drives a hosted session from launch ticket to live room. connect redeems the ticket over a
 * short-lived bootstrap pipe, checks and opens the session pipe that the answer names, attaches,
 * then asks for the data-plane descriptor. Each of those three phases gets its own deadline. Room,
 * player and host ids and the player list are kept as members, refreshed by every room snapshot
 * that arrives, and copied into the descriptor at the end. After connect, poll drains session
 * frames without blocking and keeps a partial frame in pending_ between calls. forget_session
 * resets all of this, and connect calls it both before starting and after any failure.
 */
#include "hostbridge/hosted_session_client.h"

#include "hostbridge/descriptor_parser.h"
#include "hostbridge/hosted_frame.h"
#include "hostbridge/hosted_messages.h"
#include "hostbridge/session_endpoint.h"

namespace zeq::hostbridge {
namespace {

// Each phase (ticket redemption, attach, data-plane request) starts a fresh deadline this far
// ahead, so the phases do not share one budget.
constexpr auto kPhaseTime = std::chrono::seconds(10);

constexpr const char* kContextIncomplete = "Hosted bootstrap context is incomplete";
constexpr const char* kPipeNotConnected = "Hosted session pipe could not be connected";
constexpr const char* kBootstrapTimedOut = "Hosted bootstrap timed out";
constexpr const char* kAttachTimedOut = "Hosted session attach timed out";
constexpr const char* kDataPlaneTimedOut = "Data plane request timed out";
constexpr const char* kCancelled = "Hosted session connect cancelled";
constexpr const char* kUndecodable = "Hosted session message could not be decoded";
constexpr const char* kPipeClosed = "Hosted session pipe closed";
// The ticket answer names a session pipe that could lead elsewhere (a "." or
// ".." step, an empty part, a socket outside the bootstrap's folder).
constexpr const char* kSessionEndpointRefused = "Hosted session endpoint is not allowed";

// A bounded frame step: false with the error to report unless it went through.
bool settle(FrameResult result, const char* timeout_text, std::string& error) {
    switch (result) {
    case FrameResult::ok:
        return true;
    // A timeout takes the caller's phase text, so the message names which phase ran out.
    case FrameResult::timed_out:
        error = timeout_text;
        return false;
    case FrameResult::cancelled:
        error = kCancelled;
        return false;
    case FrameResult::failed:
        break;
    }
    return false;  // the frame operation wrote its own text
}

// Turns a PipeOpen into true or an error text. A busy pipe that never freed up within the pipe's
// own retry limit arrives as failed and reads as not connected.
bool open_pipe(HostedPipe& pipe, const std::string& endpoint, std::string& error) {
    switch (pipe.open(endpoint)) {
    case PipeOpen::opened:
        return true;
    case PipeOpen::cancelled:
        error = kCancelled;
        return false;
    case PipeOpen::failed:
        break;
    }
    error = kPipeNotConnected;
    return false;
}

}  // namespace

// cancel_ is declared before session_, so it is already built when handed to the pipe, and a
// raised signal reaches the session pipe's waits as well.
HostedSessionClient::HostedSessionClient() : session_(cancel_) {}

HostedSessionClient::~HostedSessionClient() { forget_session(); }

// Only raises the signal. A connect in progress sees it at its next check or inside a pipe wait,
// which the signal wakes.
void HostedSessionClient::cancel() { cancel_.raise(); }

// The pipe is closed while the signal may still be raised, and only then is the signal re-armed
// for the next connect.
void HostedSessionClient::close() {
    forget_session();
    cancel_.clear();
}

// The handle is detached first, so close() finds no pipe and only resets room state and the
// signal. The returned function closes the handle when called or when its last copy is destroyed.
// It is empty if no pipe was open.
std::function<void()> HostedSessionClient::close_later() {
    std::function<void()> closing = session_.release_for_closing();
    close();
    return closing;
}

// pending_ goes with the pipe, so a half-read frame of an old session is never joined to bytes of
// a new one.
void HostedSessionClient::forget_session() {
    session_.close();
    room_id_.clear();
    player_id_.clear();
    host_id_.clear();
    players_.clear();
    pending_.clear();
}

bool HostedSessionClient::connect(const HostedBootstrapContext& context, DataPlaneDescriptor& descriptor,
                                  std::string& error) {
    // Starts clean even if an earlier session is still open; a new connect replaces it.
    forget_session();
    if (connect_steps(context, descriptor, error)) {
        // Success thus always comes with an empty error as well as true.
        error.clear();
        return true;
    }
    // Any failure closes the session pipe and drops the room, player and host ids learned so far.
    forget_session();
    return false;
}

bool HostedSessionClient::connect_steps(const HostedBootstrapContext& context, DataPlaneDescriptor& descriptor,
                                        std::string& error) {
    // An empty field stops the connect before any pipe is opened.
    if (context.launch_ticket.empty() || context.bootstrap_endpoint.empty() || context.bootstrap_secret.empty()) {
        error = kContextIncomplete;
        return false;
    }
    RedeemedTicket ticket;
    if (!redeem_ticket(context, ticket, error)) {
        return false;
    }
    // The endpoint comes from the bridge's answer, so it must pass the platform's rule before it
    // is opened; on POSIX that ties it to the bootstrap socket's folder.
    if (!session_endpoint_allowed(ticket.session_endpoint, context.bootstrap_endpoint)) {
        error = kSessionEndpointRefused;
        return false;
    }
    if (!open_pipe(session_, ticket.session_endpoint, error)) {
        return false;
    }
    // Room and player ids come only from the ticket; host and players are filled later by room
    // snapshots during attach and the data-plane request.
    room_id_ = ticket.room_id;
    player_id_ = ticket.player_id;
    if (!attach(ticket, error) || !request_data_plane(descriptor, error)) {
        return false;
    }
    // Copied last, after the descriptor was parsed, so these fields hold the newest snapshot's
    // host and players whatever the parse left there.
    descriptor.room_id = room_id_;
    descriptor.player_id = player_id_;
    descriptor.host_id = host_id_;
    descriptor.players = players_;
    return true;
}

bool HostedSessionClient::redeem_ticket(const HostedBootstrapContext& context, RedeemedTicket& ticket,
                                        std::string& error) {
    // One request, one answer, then the bootstrap pipe is closed (its
    // destructor sees to that on every path).
    HostedPipe bootstrap(cancel_);
    if (!open_pipe(bootstrap, context.bootstrap_endpoint, error)) {
        return false;
    }
    // Write and read share this deadline, so a bridge that takes the request but never answers
    // fails within kPhaseTime of this point.
    const Deadline deadline = Clock::now() + kPhaseTime;
    std::string payload;
    if (!settle(write_hosted_frame(bootstrap, make_bootstrap_request(context), deadline, error), kBootstrapTimedOut,
                error) ||
        !settle(read_hosted_frame(bootstrap, payload, deadline, error), kBootstrapTimedOut, error)) {
        return false;
    }
    // Closed before the answer is parsed; on the early returns above the destructor closes it.
    bootstrap.close();
    return read_bootstrap_response(payload, ticket, error);
}

bool HostedSessionClient::attach(const RedeemedTicket& ticket, std::string& error) {
    const Deadline deadline = Clock::now() + kPhaseTime;
    if (!settle(write_hosted_frame(session_, make_attach_request(ticket), deadline, error), kAttachTimedOut, error)) {
        return false;
    }
    bool attached = false;
    bool snapshot_seen = false;
    // Needs both an attached notice and at least one room snapshot, in either order, and skips
    // other kinds. Example: snapshot, then an unknown kind, then attached ends the loop after
    // three frames.
    while (!(attached && snapshot_seen)) {
        // Checked per frame as well as inside the read, so a steady stream of skipped messages
        // cannot run the loop past the deadline.
        if (Clock::now() >= deadline) {
            error = kAttachTimedOut;
            return false;
        }
        std::string payload;
        if (!settle(read_hosted_frame(session_, payload, deadline, error), kAttachTimedOut, error)) {
            return false;
        }
        session_pb::SessionServerMessage message;
        // During attach an undecodable frame ends the connect; the data-plane step and poll skip
        // such frames instead.
        if (!message.ParseFromString(payload)) {
            error = kUndecodable;
            return false;
        }
        switch (message.body_case()) {
        case session_pb::SessionServerMessage::kAttached:
            attached = true;
            break;
        case session_pb::SessionServerMessage::kRoomSnapshot:
            apply_room_snapshot(message.room_snapshot(), host_id_, players_);
            snapshot_seen = true;
            break;
        case session_pb::SessionServerMessage::kError:
            error = session_error_text(message.error().code(), message.error().message());
            return false;
        case session_pb::SessionServerMessage::kDetached:
            // The detach reason becomes the error text unchanged.
            error = message.detached().reason();
            return false;
        default:
            break;
        }
    }
    return true;
}

bool HostedSessionClient::request_data_plane(DataPlaneDescriptor& descriptor, std::string& error) {
    const Deadline deadline = Clock::now() + kPhaseTime;
    if (!settle(write_hosted_frame(session_, make_data_plane_request(), deadline, error), kDataPlaneTimedOut, error)) {
        return false;
    }
    // Snapshots that arrive while the answer is awaited update host and players, and reading goes
    // on under the same deadline.
    for (;;) {
        if (Clock::now() >= deadline) {
            error = kDataPlaneTimedOut;
            return false;
        }
        std::string payload;
        if (!settle(read_hosted_frame(session_, payload, deadline, error), kDataPlaneTimedOut, error)) {
            return false;
        }
        session_pb::SessionServerMessage message;
        if (!message.ParseFromString(payload)) {
            // An undecodable frame is skipped here.
            continue;
        }
        switch (message.body_case()) {
        case session_pb::SessionServerMessage::kRoomSnapshot:
            apply_room_snapshot(message.room_snapshot(), host_id_, players_);
            break;
        case session_pb::SessionServerMessage::kError:
            error = session_error_text(message.error().code(), message.error().message());
            return false;
        case session_pb::SessionServerMessage::kDataPlane: {
            std::string text;
            switch (read_data_plane_response(message.data_plane(), text)) {
            // An answer that read_data_plane_response does not match to this request; the continue
            // resumes the outer read loop.
            case DataPlaneAnswer::not_ours:
                continue;
            case DataPlaneAnswer::descriptor:
                return parse_data_plane_descriptor(text, descriptor, error);
            case DataPlaneAnswer::refused:
                error = text;
                return false;
            }
            // Reached only for a DataPlaneAnswer outside the three cases; the loop then reads on.
            break;
        }
        default:
            break;
        }
    }
}

bool HostedSessionClient::poll(std::vector<HostedRoomEvent>& events, std::string& error) {
    // With no pipe open, before connect or after close, there is nothing to read and no error.
    if (!session_.is_open()) {
        return true;
    }
    for (;;) {
        // Take in the header first, then exactly the rest of that frame, so
        // nothing of a later frame is read before this one is handled.
        size_t wanted = kHostedFrameHeaderBytes;
        // Until a whole header is held, only header bytes are asked for. Once it is, the decoded
        // length extends the target: a length of 20 makes wanted the header size plus 20.
        if (pending_.size() >= kHostedFrameHeaderBytes) {
            uint32_t length = 0;
            if (!decode_hosted_frame_length(reinterpret_cast<const uint8_t*>(pending_.data()), length, error)) {
                return false;
            }
            wanted += length;
        }
        if (pending_.size() < wanted) {
            const size_t had = pending_.size();
            // Grown to the target for the read, then cut back to what actually arrived, so
            // pending_ only ever holds received bytes.
            pending_.resize(wanted);
            size_t got = 0;
            const PipeIo io = session_.read_waiting(reinterpret_cast<uint8_t*>(&pending_[had]), wanted - had, got);
            pending_.resize(had + got);
            // Any outcome but done ends the session as a closed pipe.
            if (io != PipeIo::done) {
                error = kPipeClosed;
                return false;
            }
            if (got == 0) {
                return true;  // the rest comes later
            }
            // Bytes came; the loop recomputes wanted, since a header just completed adds the
            // frame's length.
            continue;
        }
        // The frame is complete. pending_ is emptied before handling, so the next frame starts
        // from an empty buffer.
        const std::string payload = pending_.substr(kHostedFrameHeaderBytes);
        pending_.clear();
        bool stop = false;
        if (!handle_polled_frame(payload, events, stop, error)) {
            return false;
        }
        // After a detach notice this call reads no further frames.
        if (stop) {
            return true;
        }
    }
}

bool HostedSessionClient::handle_polled_frame(const std::string& payload, std::vector<HostedRoomEvent>& events,
                                              bool& stop, std::string& error) {
    session_pb::SessionServerMessage message;
    // Undecodable frames are skipped without ending the session.
    if (!message.ParseFromString(payload)) {
        return true;
    }
    switch (message.body_case()) {
    case session_pb::SessionServerMessage::kRoomSnapshot:
        apply_room_snapshot(message.room_snapshot(), host_id_, players_);
        break;
    case session_pb::SessionServerMessage::kRoomEvent: {
        HostedRoomEvent event;
        // Events that room_event_for_game rejects are dropped.
        if (room_event_for_game(message.room_event(), event)) {
            events.push_back(std::move(event));
        }
        break;
    }
    case session_pb::SessionServerMessage::kDetached: {
        HostedRoomEvent event;
        event.kind = HostedRoomEventKind::detached;
        event.reason = message.detached().reason();
        events.push_back(std::move(event));
        stop = true;
        break;
    }
    case session_pb::SessionServerMessage::kError:
        error = session_error_text(message.error().code(), message.error().message());
        return false;
    default:
        break;
    }
    return true;
}

}  // namespace zeq::hostbridge
