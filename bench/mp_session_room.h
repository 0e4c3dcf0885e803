#pragma once

// Three MultiplayerSessions of one room (player-1 the host, player-2 and
// player-3) connected to a real zeq-relay through test-context
// descriptors, all driven from this thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp_bench_support.h"
#include "multiplayer/multiplayer_session.h"

namespace zeq::bench {

// Counts what a session reports; keeps the last packet.
class CountingEvents final : public network::MultiplayerEvents {
public:
    void connected(int32_t, const std::vector<int32_t>&) override { ++connects; }
    void packet_received(std::vector<uint8_t> packet, int32_t, int32_t) override {
        ++packets;
        bytes += packet.size();
        last = std::move(packet);
    }
    // A packet that lies in the session's buffers is copied into `last`,
    // whose storage is reused, as an engine copies it into its own array.
    void packet_view_received(const uint8_t* data, size_t size, int32_t, int32_t) override {
        ++packets;
        bytes += size;
        last.assign(data, data + size);
    }
    void peer_disconnected(int32_t) override {}
    void connection_failed(const std::string& message) override { failure = message; }
    void server_disconnected(const std::string& message) override { failure = message; }

    uint64_t connects = 0;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    std::vector<uint8_t> last;
    std::string failure;
};

struct SessionRoom {
    static constexpr int kPlayers = 3;
    CountingEvents events[kPlayers];
    std::unique_ptr<network::MultiplayerSession> sessions[kPlayers];

    // Connects players 2 and 3, then the host, whose announcement gives
    // everyone the session's nonce.
    bool connect(const Relay& relay, std::string& error);
    network::MultiplayerSession& player(int number) { return *sessions[number - 1]; }
    CountingEvents& events_of(int number) { return events[number - 1]; }
    void poll_all();
    bool failed(std::string& error) const;
};

}  // namespace zeq::bench
