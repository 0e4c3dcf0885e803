// zeq-hostbridge-sim's request side: frames read from a client's pipe end by
// the simulator's frame reader and decoded as the bootstrap and session
// requests it serves; and its --room option, whose rooms must yield a
// descriptor that our client accepts.
//
// The client's bytes go through a socket pair; at most kMaxStreamBytes are
// written, all before reading, so they must fit the socket's buffer.

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "drovo_host_bootstrap.pb.h"
#include "drovo_host_session.pb.h"
#include "fuzz_support.h"
#include "hostbridge/descriptor_parser.h"
#include "hostbridge/hosted_frame.h"
#include "hostbridge_sim/sim_frames.h"
#include "hostbridge_sim/sim_rooms.h"
#include "platform/posix_pipe_stream.h"

namespace {

using namespace zeq::hostbridge_sim;
namespace bootstrap_pb = velto::desktop::hostbridge::bootstrap;
namespace session_pb = velto::desktop::hostbridge::session;

constexpr size_t kMaxStreamBytes = 65536;

void pipe_requests(const uint8_t* data, size_t size) {
    int ends[2] = {-1, -1};
    ZEQ_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    int buffer = static_cast<int>(4 * kMaxStreamBytes);
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const size_t stream_size = size < kMaxStreamBytes ? size : kMaxStreamBytes;
    size_t written = 0;
    while (written < stream_size) {
        const ssize_t sent = ::send(ends[1], data + written, stream_size - written, MSG_NOSIGNAL);
        ZEQ_FUZZ_CHECK(sent > 0);
        written += static_cast<size_t>(sent);
    }
    ::close(ends[1]);

    const std::unique_ptr<PipeStream> adopted = zeq::platform::adopt_socket_stream(ends[0]);
    PipeStream& stream = *adopted;
    bool first = true;
    size_t consumed = 0;
    for (;;) {
        std::string payload;
        if (read_frame(stream, payload, 1000) != PipeStream::Status::ok) {
            break;
        }
        ZEQ_FUZZ_CHECK(!payload.empty() && payload.size() <= zeq::hostbridge::kHostedFrameMaxBytes);
        consumed += zeq::hostbridge::kHostedFrameHeaderBytes + payload.size();
        ZEQ_FUZZ_CHECK(consumed <= stream_size);
        ZEQ_FUZZ_CHECK(payload.compare(0, payload.size(),
                                       reinterpret_cast<const char*>(data + consumed - payload.size()),
                                       payload.size()) == 0);
        if (first) {
            // The bootstrap pipe's one request.
            bootstrap_pb::BootstrapRequest request;
            if (request.ParseFromString(payload)) {
                (void)request.redeem_launch_ticket().ticket();
            }
            first = false;
        }
        // A session pipe: the attach, then commands.
        session_pb::SessionClientMessage message;
        if (message.ParseFromString(payload) && message.has_command()) {
            (void)message.command().request_id();
        }
    }
}

void room_option(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SimRoom room;
    std::string error;
    if (!parse_room_option(text, room, error)) {
        ZEQ_FUZZ_CHECK(!error.empty());
        return;
    }
    ZEQ_FUZZ_CHECK(!room.id.empty() && !room.players.empty() && room.players.size() <= 64);
    ZEQ_FUZZ_CHECK(room.host_id == room.players.front().id);
    RelaySettings relay;
    relay.tcp_port = 4000;
    relay.udp_port = 4001;
    relay.secret = "fuzz-relay-secret";
    std::string json;
    if (!make_descriptor_json(room, room.players.back().id, relay, json, error)) {
        return;  // ids a relay token cannot carry
    }
    zeq::hostbridge::DataPlaneDescriptor descriptor;
    ZEQ_FUZZ_CHECK(zeq::hostbridge::parse_data_plane_descriptor(json, descriptor, error));
    ZEQ_FUZZ_CHECK(descriptor.tcp.port == 4000 && descriptor.udp.port == 4001);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        pipe_requests(data + 1, size - 1);
    } else {
        room_option(data + 1, size - 1);
    }
    return 0;
}
