// The connect worker: everything of a connection attempt that blocks, on a
// thread of its own, and the hand-over of its result to the owner's thread.

#include <system_error>
#include <utility>

#include "multiplayer/multiplayer_session.h"
#include "multiplayer/slot_metadata_match.h"

namespace zeq::network {
namespace {

constexpr char kConnectionClosed[] = "Connection closed";
constexpr char kSlotMetadataMismatch[] = "DataPlaneEnvelope V1 slot metadata does not match";

}  // namespace

// Runs body on a new thread stored into `thread`, and turns the std::system_error that thread
// creation may throw into a false result. `thread` must not already be joinable, because assigning
// over a joinable std::thread terminates the program.
bool start_system_thread(std::thread& thread, std::function<void()> body) {
    // The only place std::thread can throw; nothing leaves this function.
    try {
        thread = std::thread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Worker body for a hosted session. The bootstrap fills `descriptor`, and the data plane is
// connected only if no close was requested meanwhile. The outcome is always stored, and the final
// true asks store_worker_result to close the hosted client if the attempt failed.
void MultiplayerSession::run_hosted_worker(const hostbridge::HostedBootstrapContext& context) {
    hostbridge::DataPlaneDescriptor descriptor;
    std::string error;
    std::unique_ptr<NetworkTransport> tcp;
    std::unique_ptr<NetworkTransport> udp;
    bool succeeded = hosted_->connect(context, descriptor, error);
    // Skipping the data plane after a close request avoids a blocking connect whose result would
    // be discarded; store_worker_result then reports the closed message.
    if (succeeded && !close_requested_.load()) {
        succeeded = connect_data_plane(descriptor, tcp, udp, error);
    }
    store_worker_result(succeeded, error, descriptor, std::move(tcp), std::move(udp), true);
}

// Worker body for a descriptor given directly. No hosted bootstrap runs here, so a failure leaves
// hosted_ open (final argument false).
void MultiplayerSession::run_test_worker(const hostbridge::DataPlaneDescriptor& descriptor) {
    std::string error;
    std::unique_ptr<NetworkTransport> tcp;
    std::unique_ptr<NetworkTransport> udp;
    const bool succeeded = connect_data_plane(descriptor, tcp, udp, error);
    store_worker_result(succeeded, error, descriptor, std::move(tcp), std::move(udp), false);
}

// Creates both transports, wraps them for simulation, then connects the reliable one before the
// unreliable one and checks that they agree. It can return false with `error` still empty (a close
// between steps); finish_connect then substitutes its own message.
bool MultiplayerSession::connect_data_plane(const hostbridge::DataPlaneDescriptor& descriptor,
                                            std::unique_ptr<NetworkTransport>& tcp,
                                            std::unique_ptr<NetworkTransport>& udp, std::string& error) {
    tcp = make_tcp_();
    udp = make_udp_();
    if (!tcp || !udp) {
        error = "ZEQ multiplayer connection failed";
        return false;
    }
    // Wrapping comes before either connect, so the transports handed to the owner are the wrapped
    // ones.
    wrap_for_simulation(tcp, udp);
    // close() on the owner's thread raises the cancel: every blocking step
    // below then gives up within a few tens of milliseconds.

    if (close_requested_.load()) {
        return false;
    }
    TransportEndpoint reliable;
    reliable.host = descriptor.tcp.host;
    reliable.port = descriptor.tcp.port;
    reliable.token = descriptor.tcp.token;
    reliable.frame_max_bytes = descriptor.tcp.frame_max_bytes;
    if (!tcp->connect(reliable, &connect_cancel_, error)) {
        return false;
    }

    if (close_requested_.load()) {
        return false;
    }
    TransportEndpoint unreliable;
    unreliable.host = descriptor.udp.host;
    unreliable.port = descriptor.udp.port;
    unreliable.token = descriptor.udp.token;
    unreliable.payload_max_bytes = descriptor.udp.payload_max_bytes;
    // The unreliable side takes the envelope version that the reliable handshake selected, which
    // is why the reliable transport must connect first.
    unreliable.envelope_version = tcp->selected_envelope_version();
    if (!udp->connect(unreliable, &connect_cancel_, error)) {
        return false;
    }

    // Only envelope version 1 is accepted, and both transports must report matching slot metadata
    // before the pair is handed over.
    if (tcp->selected_envelope_version() != 1 || !slot_metadata_match(*tcp, *udp)) {
        error = kSlotMetadataMismatch;
        return false;
    }
    // A close requested during the last blocking step still turns a completed connect into a
    // failure.
    return !close_requested_.load();
}

// Publishes the attempt's outcome for finish_connect on the owner's thread. A pending close
// request overrides any result with kConnectionClosed.
void MultiplayerSession::store_worker_result(bool succeeded, const std::string& error,
                                             const hostbridge::DataPlaneDescriptor& descriptor,
                                             std::unique_ptr<NetworkTransport> tcp,
                                             std::unique_ptr<NetworkTransport> udp, bool close_hosted_on_failure) {
    std::string text = error;
    if (close_requested_.load()) {
        succeeded = false;
        text = kConnectionClosed;
    }
    // Every field finish_connect reads is written under worker_mutex_, and worker_done_ is raised
    // last, so poll never sees the done flag before a complete result.
    std::lock_guard<std::mutex> lock(worker_mutex_);
    worker_succeeded_ = succeeded;
    worker_error_ = succeeded ? std::string() : text;
    if (succeeded) {
        pending_descriptor_ = descriptor;
        pending_tcp_ = std::move(tcp);
        pending_udp_ = std::move(udp);
    } else if (close_hosted_on_failure) {
        hosted_->close();
    }
    worker_done_.store(true);
    // Transports that were not handed over close as they go out of scope.
}

}  // namespace zeq::network
