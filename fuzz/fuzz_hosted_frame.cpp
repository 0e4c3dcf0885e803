// The hosted pipes as the client reads them: frames (4-byte little-endian
// length, 1..1 MiB of payload) from a real pipe end, the first answering the
// bootstrap request and the rest session messages, each handled with the
// functions the session client uses (room snapshots, room events, the
// data-plane answer and the descriptor it carries).
//
// The bytes go over a Unix socket served by the harness, so the reader is
// the one a game runs. At most kMaxStreamBytes are written: the harness
// writes them all before reading, so they must fit the socket's buffer.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "hostbridge/descriptor_parser.h"
#include "hostbridge/hosted_frame.h"
#include "hostbridge/hosted_messages.h"

namespace {

using namespace zeq::hostbridge;

constexpr size_t kMaxStreamBytes = 65536;

struct Server {
    std::string folder;
    std::string path;
    int listener = -1;
};

Server& server() {
    static Server* instance = [] {
        auto* made = new Server();
        char folder[] = "/tmp/zeq-fuzz-hosted-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            std::abort();
        }
        made->folder = folder;
        made->path = made->folder + "/pipe";
        std::atexit([] {
            ::unlink(server().path.c_str());
            ::rmdir(server().folder.c_str());
        });
        made->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, made->path.data(), made->path.size());
        if (made->listener < 0 ||
            ::bind(made->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(made->listener, 4) != 0) {
            std::abort();
        }
        return made;
    }();
    return *instance;
}

void check_players(const std::string& host_id, const std::vector<HostedPlayer>& players) {
    (void)host_id;
    for (const HostedPlayer& player : players) {
        ZEQ_FUZZ_CHECK(player.id.size() <= kHostedFrameMaxBytes);
    }
}

// One session message, as the session client takes it in any phase.
void handle_session_payload(const std::string& payload, std::string& host_id, std::vector<HostedPlayer>& players) {
    session_pb::SessionServerMessage message;
    if (!message.ParseFromString(payload)) {
        return;
    }
    switch (message.body_case()) {
    case session_pb::SessionServerMessage::kRoomSnapshot:
        apply_room_snapshot(message.room_snapshot(), host_id, players);
        if (message.room_snapshot().has_room()) {
            ZEQ_FUZZ_CHECK(players.size() == static_cast<size_t>(message.room_snapshot().room().players_size()));
        }
        check_players(host_id, players);
        break;
    case session_pb::SessionServerMessage::kRoomEvent: {
        HostedRoomEvent event;
        if (room_event_for_game(message.room_event(), event)) {
            ZEQ_FUZZ_CHECK(event.kind != HostedRoomEventKind::detached);
            ZEQ_FUZZ_CHECK(event.reason.empty());
        }
        break;
    }
    case session_pb::SessionServerMessage::kError: {
        const std::string text = session_error_text(message.error().code(), message.error().message());
        ZEQ_FUZZ_CHECK(text.size() == message.error().code().size() + 2 + message.error().message().size());
        break;
    }
    case session_pb::SessionServerMessage::kDataPlane: {
        std::string text;
        const DataPlaneAnswer answer = read_data_plane_response(message.data_plane(), text);
        if (answer == DataPlaneAnswer::descriptor) {
            DataPlaneDescriptor descriptor;
            std::string error;
            if (parse_data_plane_descriptor(text, descriptor, error)) {
                ZEQ_FUZZ_CHECK(descriptor.tcp.port != 0 && descriptor.udp.port != 0);
            } else {
                ZEQ_FUZZ_CHECK(!error.empty());
            }
        } else if (answer == DataPlaneAnswer::refused) {
            ZEQ_FUZZ_CHECK(!text.empty());
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Server& served = server();
    const size_t stream_size = size < kMaxStreamBytes ? size : kMaxStreamBytes;

    zeq::platform::CancelSignal cancel;
    HostedPipe pipe(cancel);
    ZEQ_FUZZ_CHECK(pipe.open(served.path) == PipeOpen::opened);
    const int peer = ::accept4(served.listener, nullptr, nullptr, SOCK_CLOEXEC);
    ZEQ_FUZZ_CHECK(peer >= 0);
    int buffer = static_cast<int>(4 * kMaxStreamBytes);
    ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    size_t written = 0;
    while (written < stream_size) {
        const ssize_t sent = ::send(peer, data + written, stream_size - written, MSG_NOSIGNAL);
        ZEQ_FUZZ_CHECK(sent > 0);
        written += static_cast<size_t>(sent);
    }
    ::close(peer);  // the reader sees the rest, then the end

    std::string host_id;
    std::vector<HostedPlayer> players;
    bool first = true;
    for (;;) {
        std::string payload;
        std::string error;
        const FrameResult result = read_hosted_frame(pipe, payload, Clock::now() + std::chrono::seconds(10), error);
        if (result != FrameResult::ok) {
            ZEQ_FUZZ_CHECK(result == FrameResult::failed);
            ZEQ_FUZZ_CHECK(error == kClosedWhileReadingText || error == kInvalidLengthText);
            break;
        }
        ZEQ_FUZZ_CHECK(!payload.empty() && payload.size() <= kHostedFrameMaxBytes);
        if (first) {
            RedeemedTicket ticket;
            if (read_bootstrap_response(payload, ticket, error)) {
                ZEQ_FUZZ_CHECK(!ticket.room_id.empty() && !ticket.player_id.empty() &&
                               !ticket.session_endpoint.empty() && !ticket.session_secret.empty());
            } else {
                ZEQ_FUZZ_CHECK(!error.empty());
            }
            first = false;
        }
        handle_session_payload(payload, host_id, players);
    }
    return 0;
}
