// zeq-relay capacity: 32 rooms of 4 players on loopback, every player
// sending small envelopes to the next player of its room (slot 4 to slot 1),
// first over TCP, then over UDP; what arrives counts as forwarded, and the
// relay's CPU time is read from /proc around each phase. The reference is the
// same 128 clients paired through zeq-raw-forwarder, writing the same way
// (one send per frame or datagram, the same bursts and window).

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp_bench_support.h"
#include "mp_figures.h"
#include "mp_raw_socket.h"
#include "network/data_plane_envelope.h"
#include "network/tcp_transport.h"
#include "network/udp_transport.h"

namespace zeq::bench {
namespace {

namespace net = zeq::network;

// 128 clients in all; clients 4r..4r+3 form room r.
constexpr int kRooms = 32;
constexpr int kRoomPlayers = 4;
constexpr int kClients = kRooms * kRoomPlayers;
constexpr size_t kPayloadBytes = 64;
// The most TCP frames a sender may have outstanding, counted as its sent total minus its target's
// received total. This bounds what is queued toward any one receiver.
constexpr uint64_t kWindowFrames = 64;
// Sends per client in each round, after which the round polls every client.
constexpr int kSendBurst = 16;
// After the timed period, polling continues this long so late frames leave the sockets; they do
// not count toward the rate.
constexpr double kDrainSeconds = 0.2;

// Client i's room slot is i % 4 + 1; it sends to the next client of its room.
size_t target_of(size_t client) { return client - client % kRoomPlayers + (client + 1) % kRoomPlayers; }

// Every round sends the same envelope: a direct P2P envelope from the client's slot to the next
// slot with 64 bytes of 0x5A. Example: client 7 is slot 4 of room 1 and targets client 4, slot 1.
bool envelope_for(size_t client, std::vector<uint8_t>& bytes, std::string& error) {
    net::DataPlaneEnvelope envelope;
    envelope.message_kind = net::kMessageKindP2p;
    envelope.p2p_metadata = net::kP2pMetadataKtpv;
    envelope.route_kind = net::kRouteDirect;
    envelope.source_slot = static_cast<uint8_t>(client % kRoomPlayers + 1);
    envelope.target_slot = static_cast<uint8_t>(target_of(client) % kRoomPlayers + 1);
    envelope.payload.assign(kPayloadBytes, 0x5A);
    return net::encode_envelope(envelope, bytes, error);
}

// Per-client tallies indexed by client number; measure takes the difference of total_received
// across its timed loop.
struct Counts {
    std::vector<uint64_t> sent = std::vector<uint64_t>(kClients, 0);
    std::vector<uint64_t> received = std::vector<uint64_t>(kClients, 0);
    uint64_t total_received() const {
        uint64_t total = 0;
        for (uint64_t count : received) {
            total += count;
        }
        return total;
    }
    uint64_t total_sent() const {
        uint64_t total = 0;
        for (uint64_t count : sent) {
            total += count;
        }
        return total;
    }
};

// Runs `round` for `seconds`, then `drain` for a little longer, and turns
// what arrived in time and the forwarding process's CPU into figures.
template <class Round, class Drain>
void measure(double seconds, pid_t forwarding_pid, const Counts& counts, Round round, Drain drain, double& per_second,
             double& cpu_us) {
    // CPU time and received counts are sampled right before and right after the timed loop, so the
    // drain adds to neither.
    const double cpu_before = process_cpu_seconds(forwarding_pid);
    const uint64_t before = counts.total_received();
    const auto start = Clock::now();
    while (seconds_since(start) < seconds) {
        round();
    }
    const uint64_t in_time = counts.total_received() - before;
    const double cpu = process_cpu_seconds(forwarding_pid) - cpu_before;
    const auto drained = Clock::now();
    while (seconds_since(drained) < kDrainSeconds) {
        drain();
    }
    per_second = static_cast<double>(in_time) / seconds;
    // Example: 1,000,000 frames in time over 2 s with 3 CPU seconds gives 500,000 per second and 3
    // µs per frame. No arrivals give 0 rather than a division by zero.
    cpu_us = in_time == 0 ? 0 : cpu * 1e6 / static_cast<double>(in_time);
}

// The 128 datagram clients of a forwarder, paired in the order they first
// speak: pair i is clients 2i and 2i+1.
bool raw_datagram_capacity(Forwarder& forwarder, double seconds, Capacity& capacity, std::string& error) {
    std::vector<Socket> udp(kClients);
    for (size_t client = 0; client < kClients; ++client) {
        if (!connect_udp(forwarder.udp_port, udp[client], error)) {
            return false;
        }
    }
    // One byte per client lets the forwarder see each source in order 0..127. Anything received
    // before datagrams is reset below is left out of the counts.
    const uint8_t hello = 0;
    for (size_t client = 0; client < kClients; ++client) {
        ::send(udp[client].fd, &hello, 1, 0);
    }
    std::vector<uint8_t> envelope;
    // Every client sends the same bytes, client 0's envelope, whose payload size matches the relay
    // clients' envelopes.
    if (!envelope_for(0, envelope, error)) {
        return false;
    }
    Counts datagrams;
    std::vector<uint8_t> buffer(65536);
    const auto poll_udp = [&] {
        for (size_t client = 0; client < kClients; ++client) {
            // The loop ends only when recv returns 0 or less, so it relies on the sockets
            // returning at once when empty. Each datagram counts once, for the client that
            // received it.
            while (::recv(udp[client].fd, buffer.data(), buffer.size(), 0) > 0) {
                ++datagrams.received[client];
            }
        }
    };
    poll_udp();
    datagrams = Counts();
    const auto udp_round = [&] {
        for (size_t client = 0; client < kClients; ++client) {
            for (int i = 0; i < kSendBurst; ++i) {
                // Datagrams have no window: a failing send, such as one hitting a full socket
                // buffer, only ends this client's burst. Lost datagrams show up as sent minus
                // received.
                if (::send(udp[client].fd, envelope.data(), envelope.size(), 0) < 0) {
                    break;
                }
                ++datagrams.sent[client];
            }
        }
        poll_udp();
    };
    measure(seconds, forwarder.process.pid(), datagrams, udp_round, poll_udp, capacity.datagrams_per_s,
            capacity.cpu_us_per_datagram);
    return true;
}

}  // namespace

// Each client gets a token for its own room "capacity-<room>" and slot, then a TCP and a UDP
// transport to the relay carrying that token. The UDP phase runs after the TCP phase on the same
// relay, with its own Counts.
bool relay_capacity(double seconds, Capacity& capacity, std::string& error) {
    Relay relay;
    if (!relay.start(error)) {
        return false;
    }
    std::vector<std::unique_ptr<net::TcpTransport>> tcp;
    std::vector<std::unique_ptr<net::UdpTransport>> udp;
    std::vector<std::vector<uint8_t>> envelopes(kClients);
    for (size_t client = 0; client < kClients; ++client) {
        std::string token;
        const std::string room = "capacity-" + std::to_string(client / kRoomPlayers);
        if (!room_token(room, static_cast<int>(client % kRoomPlayers + 1), kRoomPlayers, token, error) ||
            !envelope_for(client, envelopes[client], error)) {
            return false;
        }
        net::TransportEndpoint endpoint;
        endpoint.host = "127.0.0.1";
        endpoint.port = relay.tcp_port;
        endpoint.token = token;
        endpoint.frame_max_bytes = 65536;
        tcp.push_back(std::make_unique<net::TcpTransport>());
        if (!tcp.back()->connect(endpoint, nullptr, error)) {
            return false;
        }
        // The same endpoint is reused; only the port and the UDP limits change, and the token
        // stays.
        endpoint.port = relay.udp_port;
        endpoint.payload_max_bytes = 1200;
        endpoint.envelope_version = 1;
        udp.push_back(std::make_unique<net::UdpTransport>());
        if (!udp.back()->connect(endpoint, nullptr, error)) {
            return false;
        }
    }

    Counts frames;
    std::vector<std::vector<uint8_t>> inbox;
    bool failed = false;
    const auto poll_tcp = [&] {
        for (size_t client = 0; client < kClients; ++client) {
            inbox.clear();
            // A failed poll does not stop the run. failed stays set once true, and error keeps the
            // last message, which is reported after measure returns.
            failed = !tcp[client]->poll(inbox, error) || failed;
            frames.received[client] += inbox.size();
        }
    };
    const auto tcp_round = [&] {
        for (size_t client = 0; client < kClients; ++client) {
            for (int i = 0; i < kSendBurst; ++i) {
                // Example: client 0 has sent 100 frames and client 1 has received 40, so 60 are
                // outstanding and it may send 4 more this round. The target receives only from
                // this client, so its count stays at or below sent.
                if (frames.sent[client] - frames.received[target_of(client)] >= kWindowFrames) {
                    break;
                }
                if (tcp[client]->send(envelopes[client], error) != net::SendStatus::ok) {
                    failed = true;
                    break;
                }
                ++frames.sent[client];
            }
        }
        poll_tcp();
    };
    measure(seconds, relay.process.pid(), frames, tcp_round, poll_tcp, capacity.frames_per_s,
            capacity.cpu_us_per_frame);
    if (failed) {
        error = "a TCP client failed: " + error;
        return false;
    }

    Counts datagrams;
    const auto poll_udp = [&] {
        for (size_t client = 0; client < kClients; ++client) {
            inbox.clear();
            failed = !udp[client]->poll(inbox, error) || failed;
            datagrams.received[client] += inbox.size();
        }
    };
    const auto udp_round = [&] {
        for (size_t client = 0; client < kClients; ++client) {
            for (int i = 0; i < kSendBurst; ++i) {
                if (udp[client]->send(envelopes[client], error) != net::SendStatus::ok) {
                    break;  // its queue is full until the next poll
                }
                ++datagrams.sent[client];
            }
        }
        poll_udp();
    };
    measure(seconds, relay.process.pid(), datagrams, udp_round, poll_udp, capacity.datagrams_per_s,
            capacity.cpu_us_per_datagram);
    if (failed) {
        error = "a UDP client failed: " + error;
        return false;
    }
    return true;
}

// The reference connects 128 plain TCP sockets, then 128 UDP sockets, to one forwarder. The TCP
// phase uses the same burst and window as the relay run, with each client's partner as the
// receiver instead of the next room slot.
bool raw_forwarder_capacity(double seconds, Capacity& capacity, std::string& error) {
    Forwarder forwarder;
    if (!forwarder.start(error)) {
        return false;
    }
    // The forwarder pairs clients in arrival order; pair i is clients 2i and 2i+1.
    std::vector<Socket> tcp(kClients);
    for (size_t client = 0; client < kClients; ++client) {
        if (!connect_tcp(forwarder.tcp_port, tcp[client], error)) {
            return false;
        }
    }
    // Flipping the low bit pairs 0 with 1, 2 with 3, and so on.
    const auto partner = [](size_t client) { return client ^ 1u; };
    std::vector<uint8_t> envelope;
    if (!envelope_for(0, envelope, error)) {
        return false;
    }
    // Built once by framed_stream and sent unchanged for every frame.
    const std::vector<uint8_t> frame = framed_stream(envelope.size(), envelope.size());

    Counts frames;
    // Per-client readers of the incoming byte stream. frames.received is overwritten with their
    // running totals, not added to.
    std::vector<FrameCounter> readers(kClients);
    // Holds bytes of frames that send did not take. poll_tcp writes them out in order with
    // write_some, and while the queue holds anything, new frames join it instead of being sent
    // directly.
    std::vector<std::vector<uint8_t>> unsent(kClients);
    std::vector<size_t> unsent_offset(kClients, 0);
    bool failed = false;
    const auto poll_tcp = [&] {
        for (size_t client = 0; client < kClients; ++client) {
            failed = !write_some(tcp[client].fd, unsent[client], unsent_offset[client]) || failed;
            failed = !readers[client].read(tcp[client].fd) || failed;
            frames.received[client] = readers[client].frames;
        }
    };
    const auto tcp_round = [&] {
        for (size_t client = 0; client < kClients; ++client) {
            // Once the queue has been fully written, it is emptied so it does not grow over the
            // run.
            if (unsent_offset[client] == unsent[client].size()) {
                unsent[client].clear();
                unsent_offset[client] = 0;
            }
            for (int i = 0; i < kSendBurst; ++i) {
                if (frames.sent[client] - frames.received[partner(client)] >= kWindowFrames) {
                    break;
                }
                // One send per frame, as TcpTransport writes its queue, so
                // that the forwarder sees the same segments as the relay.
                size_t written = 0;
                // Sends directly only when nothing is queued, so a frame never overtakes earlier
                // bytes. Whatever part was not written, including the whole frame if send failed,
                // goes to unsent.
                if (unsent_offset[client] == unsent[client].size()) {
                    const ssize_t wrote = ::send(tcp[client].fd, frame.data(), frame.size(), MSG_NOSIGNAL);
                    written = wrote > 0 ? static_cast<size_t>(wrote) : 0;
                }
                unsent[client].insert(unsent[client].end(), frame.begin() + static_cast<std::ptrdiff_t>(written),
                                      frame.end());
                // Counted as sent even when only queued, so the window also bounds the backlog.
                ++frames.sent[client];
            }
        }
        poll_tcp();
    };
    measure(seconds, forwarder.process.pid(), frames, tcp_round, poll_tcp, capacity.frames_per_s,
            capacity.cpu_us_per_frame);
    if (failed) {
        error = "a TCP client of the forwarder failed";
        return false;
    }

    // The datagram figures come from the same forwarder after the TCP phase and fill capacity's
    // datagram fields.
    return raw_datagram_capacity(forwarder, seconds, capacity, error);
}

// The frame figures keep their default 0; only the datagram phase runs.
bool raw_batch_forwarder_capacity(double seconds, Capacity& capacity, std::string& error) {
    Forwarder forwarder;
    forwarder.batching = true;
    return forwarder.start(error) && raw_datagram_capacity(forwarder, seconds, capacity, error);
}

}  // namespace zeq::bench
