// zeq-room-host-peer: a stand-in for the game that hosts a room, used by the
// engine tests (Linux). It joins zeq-relay as slot 1 over TCP and UDP with a
// minted token, announces a session nonce of its own choosing and, when told
// on standard input, sends the disconnect notice for that nonce; our library
// only ever receives that notice, so the tests need someone to send it.
//
//   zeq-room-host-peer --host H --tcp-port P --udp-port P --token T
//
// Standard output gets "zeq-room-host-peer: ready" once both channels are
// up. Standard input lines: "notice" (send the disconnect notice, stop
// announcing), "quit" (or the end of input) to exit.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "network/data_plane_envelope.h"
#include "network/peer_packet_header.h"
#include "network/tcp_transport.h"
#include "network/udp_transport.h"

namespace {

namespace net = zeq::network;
using Clock = std::chrono::steady_clock;

constexpr int kAnnounceEveryMs = 300;  // joiners that missed one get the next soon
constexpr int kTickMs = 10;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    std::string token;
};

bool parse_port(const char* text, uint16_t& port) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    port = static_cast<uint16_t>(value);
    return end != text && *end == '\0' && value > 0 && value <= 65535;
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--host") {
            options.host = value;
        } else if (name == "--tcp-port") {
            if (!parse_port(value, options.tcp_port)) return false;
        } else if (name == "--udp-port") {
            if (!parse_port(value, options.udp_port)) return false;
        } else if (name == "--token") {
            options.token = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && options.tcp_port != 0 && options.udp_port != 0 && !options.token.empty();
}

void say(const std::string& text) {
    std::printf("zeq-room-host-peer: %s\n", text.c_str());
    std::fflush(stdout);
}

// A host-to-everyone peer packet of `kind` (announcement or disconnect
// notice) for `nonce`, sent reliably as a broadcast P2P envelope from slot 1.
bool send_host_packet(net::TcpTransport& tcp, uint8_t kind, uint64_t nonce, std::string& error) {
    net::PeerPacketHeader header;
    header.kind = kind;
    header.transfer_mode = net::kTransferReliable;
    header.fragment_index = 0;
    header.fragment_count = 1;
    header.total_length = 2;
    header.session_nonce = nonce;
    const uint8_t body[] = {'{', '}'};
    net::DataPlaneEnvelope envelope;
    envelope.message_kind = net::kMessageKindP2p;
    envelope.p2p_metadata = net::kP2pMetadataKtpv;
    envelope.route_kind = net::kRouteBroadcast;
    envelope.source_slot = 1;
    envelope.payload = net::build_peer_packet(header, body, sizeof body);
    std::vector<uint8_t> frame;
    return net::encode_envelope(envelope, frame, error) && tcp.send(frame, error) == net::SendStatus::ok;
}

// Reads what is ready on standard input; complete lines go to `lines`.
// False at the end of input.
bool read_lines(std::string& buffer, std::vector<std::string>& lines, int wait_ms) {
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    if (::poll(&ready, 1, wait_ms) <= 0) {
        return true;
    }
    char chunk[256];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) {
        return false;
    }
    buffer.append(chunk, static_cast<size_t>(got));
    for (size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        lines.push_back(buffer.substr(0, end));
        buffer.erase(0, end + 1);
    }
    return true;
}

int run(const Options& options) {
    net::TcpTransport tcp;
    net::UdpTransport udp;
    std::string error;
    net::TransportEndpoint endpoint;
    endpoint.host = options.host;
    endpoint.port = options.tcp_port;
    endpoint.token = options.token;
    if (!tcp.connect(endpoint, nullptr, error)) {
        say("tcp: " + error);
        return 1;
    }
    endpoint.port = options.udp_port;
    endpoint.payload_max_bytes = 1200;
    endpoint.envelope_version = tcp.selected_envelope_version();
    if (!udp.connect(endpoint, nullptr, error)) {
        say("udp: " + error);
        return 1;
    }
    if (tcp.player_slot() != 1) {
        say("the token does not give slot 1");
        return 1;
    }
    std::random_device random;
    const uint64_t nonce = ((static_cast<uint64_t>(random()) << 32) | random()) | 1;
    say("ready");

    bool announcing = true;
    auto last_announce = Clock::now() - std::chrono::milliseconds(kAnnounceEveryMs);
    std::string input;
    for (;;) {
        std::vector<std::string> lines;
        const bool open = read_lines(input, lines, kTickMs);
        for (const std::string& line : lines) {
            if (line == "notice") {
                announcing = false;
                if (!send_host_packet(tcp, net::kPeerPacketDisconnectNotice, nonce, error)) {
                    say("notice: " + error);
                    return 1;
                }
                say("notice sent");
            } else if (line == "quit") {
                return 0;
            }
        }
        if (announcing && Clock::now() - last_announce >= std::chrono::milliseconds(kAnnounceEveryMs)) {
            if (!send_host_packet(tcp, net::kPeerPacketHostAnnouncement, nonce, error)) {
                say("announce: " + error);
                return 1;
            }
            last_announce = Clock::now();
        }
        // Keep both channels drained; what the players send us is not looked at.
        std::vector<std::vector<uint8_t>> frames;
        if (!tcp.poll(frames, error) || !udp.poll(frames, error)) {
            say("data plane: " + error);
            return 1;
        }
        if (!open) {
            return 0;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs("usage: zeq-room-host-peer --host H --tcp-port P --udp-port P --token T\n", stderr);
        return 2;
    }
    return run(options);
}
