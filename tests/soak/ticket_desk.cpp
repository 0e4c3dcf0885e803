/*
 * A background thread accepts clients on the desk's pipe, reads one framed bootstrap request per
 * connection and writes one answer built by answer(). A repeated redemption with the right secret
 * is answered from seats_. Any other request is forwarded to the bridge's bootstrap pipe, and only
 * successful redemptions are remembered. mutex_ guards seats_ and problems_, and the counters are
 * atomic. stop() joins the thread before deleting the listener.
 */
#include "ticket_desk.h"

#include <chrono>
#include <memory>

#include "drovo_host_bootstrap.pb.h"
#include "platform/cancel_signal.h"
#include "hostbridge/hosted_frame.h"
#include "hostbridge/hosted_pipe.h"
#include "hostbridge_sim/sim_frames.h"
#include "platform/pipe_server.h"

namespace zeq::soak {
namespace {

namespace bootstrap_pb = velto::desktop::hostbridge::bootstrap;
using platform::PipeListener;
using platform::PipeStream;

// Each accept waits at most this long, so serve() sees stop_ within about 50 ms of stop().
constexpr int kAcceptTickMs = 50;
constexpr int kRequestWaitMs = 5000;
constexpr auto kBridgeDeadline = std::chrono::seconds(10);

std::string error_response(const std::string& code, const std::string& message) {
    bootstrap_pb::BootstrapResponse response;
    response.mutable_error()->set_code(code);
    response.mutable_error()->set_message(message);
    return response.SerializeAsString();
}

}  // namespace

TicketDesk::~TicketDesk() { stop(); }

bool TicketDesk::start(const std::string& endpoint, const std::string& bridge_endpoint, const std::string& secret,
                       std::string& error) {
    auto listener = std::make_unique<PipeListener>();
    if (!listener->listen(endpoint, error)) {
        return false;
    }
    bridge_endpoint_ = bridge_endpoint;
    secret_ = secret;
    listener_ = listener.release();
    // The listener is stored before the thread starts, since serve() reads listener_ at once.
    thread_ = std::thread([this] { serve(); });
    return true;
}

void TicketDesk::stop() {
    // Setting stop_ before the join ends serve()'s loop at its next accept tick. The listener is
    // deleted only after the thread can no longer use it.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    delete static_cast<PipeListener*>(listener_);
    listener_ = nullptr;
}

std::string TicketDesk::problems() {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

void TicketDesk::note_problem(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    problems_ += (problems_.empty() ? "" : "; ") + text;
}

void TicketDesk::serve() {
    auto& listener = *static_cast<PipeListener*>(listener_);
    while (!stop_) {
        std::unique_ptr<PipeStream> client = listener.accept(kAcceptTickMs);
        if (!client) {
            continue;
        }
        std::string payload;
        // There is one request per connection. After one answer, or a silent client noted as a
        // problem, the stream is released and the loop accepts the next client.
        if (hostbridge_sim::read_frame(*client, payload, kRequestWaitMs) != PipeStream::Status::ok) {
            note_problem("a game opened the bootstrap pipe and sent no request");
            continue;
        }
        const std::string reply = answer(payload);
        bootstrap_pb::BootstrapResponse response;
        // answer() returns serialized bytes, which are parsed back here because write_message
        // takes a message.
        response.ParseFromString(reply);
        if (!hostbridge_sim::write_message(*client, response)) {
            note_problem("a bootstrap answer could not be written");
        }
    }
}

std::string TicketDesk::answer(const std::string& request_payload) {
    bootstrap_pb::BootstrapRequest request;
    if (!request.ParseFromString(request_payload)) {
        note_problem("unreadable bootstrap request");
        return error_response("SOAK_DESK_BAD_REQUEST", "unreadable request");
    }
    const std::string& ticket = request.redeem_launch_ticket().ticket();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto seat = seats_.find(ticket);
        // The seat is served from the desk only when this ticket was redeemed before and the
        // secret matches. A wrong secret falls through to the bridge, which decides.
        if (seat != seats_.end() && request.redeem_launch_ticket().secret() == secret_) {
            ++reissued_;
            return seat->second;
        }
    }
    // First redemption (or a wrong secret): the bridge decides.
    platform::CancelSignal never;
    // never is a cancel signal that nothing raises, so only the deadline below bounds the exchange
    // with the bridge.
    hostbridge::HostedPipe bridge(never);
    if (bridge.open(bridge_endpoint_) != hostbridge::PipeOpen::opened) {
        note_problem("the bridge's bootstrap pipe could not be opened");
        return error_response("SOAK_DESK_BRIDGE_UNREACHABLE", "the bridge's bootstrap pipe could not be opened");
    }
    // One ten-second deadline covers both the write and the read.
    const auto deadline = hostbridge::Clock::now() + kBridgeDeadline;
    std::string error;
    std::string payload;
    if (hostbridge::write_hosted_frame(bridge, request, deadline, error) != hostbridge::FrameResult::ok ||
        hostbridge::read_hosted_frame(bridge, payload, deadline, error) != hostbridge::FrameResult::ok) {
        note_problem("the bridge did not answer a redemption: " + error);
        return error_response("SOAK_DESK_BRIDGE_SILENT", "the bridge did not answer");
    }
    ++forwarded_;
    bootstrap_pb::BootstrapResponse response;
    // Only a successful redemption is kept. A bridge error is passed on without being remembered,
    // so the next try for that ticket goes to the bridge again.
    if (response.ParseFromString(payload) && response.has_redeem_launch_ticket()) {
        std::lock_guard<std::mutex> lock(mutex_);
        seats_[ticket] = payload;
    }
    return payload;
}

}  // namespace zeq::soak
