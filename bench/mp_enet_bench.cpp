// The ENet references: a client host and a server host in this process,
// over loopback, driven from this one thread like the session figures.

#include <enet/enet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mp_bench_support.h"
#include "mp_figures.h"

namespace zeq::bench {
namespace {

// The longest wait for one 16 MiB packet to arrive before the run fails.
constexpr double kDeadlineSeconds = 60;
// Unreliable packets queued per round before both hosts are serviced.
constexpr int kSendBurst = 64;
constexpr double kDrainSeconds = 0.2;
// Matches the channel count of 2 given to both hosts and to the connect; reliable and unsequenced
// traffic use separate channels.
constexpr enet_uint8 kReliableChannel = 0;
constexpr enet_uint8 kUnreliableChannel = 1;

// What the server has received.
struct Received {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    bool lost_peer = false;
};

// Owns an ENet library session, a server host on an ephemeral loopback port and a client host with
// one peer to that server. open must succeed before service or send is called. The destructor
// releases whatever open managed to create.
class EnetPair {
public:
    ~EnetPair() {
        if (client_ != nullptr) {
            enet_host_destroy(client_);
        }
        if (server_ != nullptr) {
            enet_host_destroy(server_);
        }
        if (initialized_) {
            enet_deinitialize();
        }
    }

    bool open(std::string& error) {
        // Each step runs only if the previous one succeeded, so a single check of client_ covers
        // them all.
        initialized_ = enet_initialize() == 0;
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        address.port = 0;
        server_ = initialized_ ? enet_host_create(&address, 1, 2, 0, 0) : nullptr;
        client_ = server_ != nullptr ? enet_host_create(nullptr, 1, 2, 0, 0) : nullptr;
        // Port 0 let the system choose the port; enet_socket_get_address reads the chosen one back
        // into address for the connect.
        if (client_ == nullptr || enet_socket_get_address(server_->socket, &address) != 0) {
            error = "ENet hosts could not be created";
            return false;
        }
        peer_ = enet_host_connect(client_, &address, 2, 0);
        bool client_up = false;
        bool server_up = false;
        const auto start = Clock::now();
        // Loops until both hosts have reported a CONNECT event, or until 10 s pass or the connect
        // returned no peer.
        while (!(client_up && server_up)) {
            ENetEvent event;
            while (enet_host_service(client_, &event, 0) > 0) {
                client_up = client_up || event.type == ENET_EVENT_TYPE_CONNECT;
            }
            while (enet_host_service(server_, &event, 0) > 0) {
                server_up = server_up || event.type == ENET_EVENT_TYPE_CONNECT;
            }
            if (peer_ == nullptr || seconds_since(start) > 10) {
                error = "ENet did not connect";
                return false;
            }
        }
        return true;
    }

    // One round: the client sends what is queued, the server takes what came.
    void service(Received& received) {
        ENetEvent event;
        // On the client side, only a disconnect matters; other events are ignored.
        while (enet_host_service(client_, &event, 0) > 0) {
            received.lost_peer = received.lost_peer || event.type == ENET_EVENT_TYPE_DISCONNECT;
        }
        while (enet_host_service(server_, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                ++received.packets;
                received.bytes += event.packet->dataLength;
                // Received packets belong to the caller and must be destroyed, or each 16 MiB
                // packet stays allocated.
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                received.lost_peer = true;
            }
        }
    }

    bool send(const std::vector<uint8_t>& bytes, enet_uint32 flags, enet_uint8 channel) {
        ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), flags);
        if (packet == nullptr) {
            return false;
        }
        // On failure the packet still belongs to the caller; on success ENet owns it.
        if (enet_peer_send(peer_, channel, packet) != 0) {
            enet_packet_destroy(packet);
            return false;
        }
        return true;
    }

    // Counts UDP datagrams received by the server host, a count that includes ENet's own protocol
    // traffic.
    enet_uint32 server_datagrams() const { return server_->totalReceivedPackets; }

private:
    bool initialized_ = false;
    ENetHost* server_ = nullptr;
    ENetHost* client_ = nullptr;
    ENetPeer* peer_ = nullptr;
};

}  // namespace

bool enet_reliable_throughput(double& mb_per_s, std::string& error) {
    EnetPair pair;
    if (!pair.open(error)) {
        return false;
    }
    const std::vector<uint8_t> packet(kBigPacketBytes, 0x5A);
    Received received;
    std::vector<double> rates;
    // Negative run numbers are warmup. With a warmup of 4 and 5 runs, runs -4..4 send nine packets
    // and time only the last five.
    for (int run = -big_packet_warmup(); run < big_packet_runs(); ++run) {
        const uint64_t before = received.packets;
        const auto start = Clock::now();
        if (!pair.send(packet, ENET_PACKET_FLAG_RELIABLE, kReliableChannel)) {
            error = "ENet refused the 16 MiB packet";
            return false;
        }
        // Waits for this one packet; a reliable packet counts once, when it has arrived whole.
        while (received.packets == before) {
            pair.service(received);
            if (received.lost_peer || seconds_since(start) > kDeadlineSeconds) {
                error = "ENet did not deliver the 16 MiB packet";
                return false;
            }
        }
        if (run < 0) {
            continue;  // warming up
        }
        // MB here means 10^6 bytes: 16,777,216 bytes in 0.5 s gives about 33.6 MB/s. The timing
        // includes the send call and the servicing.
        rates.push_back(static_cast<double>(kBigPacketBytes) / 1e6 / seconds_since(start));
    }
    mb_per_s = median(rates);
    return true;
}

bool enet_unreliable_rate(double seconds, UnreliableRate& rate, std::string& error) {
    EnetPair pair;
    if (!pair.open(error)) {
        return false;
    }
    const std::vector<uint8_t> packet(kSmallPacketBytes, 0x5A);
    Received received;
    uint64_t sent = 0;
    // Sampled before the loop, so the connection handshake's datagrams are left out.
    const enet_uint32 datagrams_before = pair.server_datagrams();
    const auto start = Clock::now();
    while (seconds_since(start) < seconds) {
        for (int i = 0; i < kSendBurst; ++i) {
            if (!pair.send(packet, ENET_PACKET_FLAG_UNSEQUENCED, kUnreliableChannel)) {
                break;
            }
            ++sent;
        }
        pair.service(received);
    }
    // The delivered rate counts only arrivals within the timed period, but loss below also uses
    // arrivals during the drain.
    const uint64_t in_time = received.packets;
    const enet_uint32 datagrams = pair.server_datagrams() - datagrams_before;
    const auto drain = Clock::now();
    while (seconds_since(drain) < kDrainSeconds) {
        pair.service(received);
    }
    if (received.lost_peer) {
        error = "ENet lost the connection";
        return false;
    }
    rate.delivered_per_s = static_cast<double>(in_time) / seconds;
    rate.datagrams_per_s = static_cast<double>(datagrams) / seconds;
    // Example: 10,000 sent and 9,500 received gives 5% loss.
    rate.loss_percent =
        sent == 0 ? 0 : 100.0 * static_cast<double>(sent - received.packets) / static_cast<double>(sent);
    return true;
}

}  // namespace zeq::bench
