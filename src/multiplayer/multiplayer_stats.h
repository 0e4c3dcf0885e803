#pragma once

#include <cstdint>

#include "network/network_transport.h"

namespace zeq::network {

// Peer packets of one transfer mode, as the game gave and received them.
struct ModeTraffic {
    uint64_t packets_sent = 0;  // accepted by send_packet (held ones included)
    uint64_t bytes_sent = 0;
    uint64_t packets_received = 0;  // delivered to the game
    uint64_t bytes_received = 0;
};

// What the transports of a connection tell; kept when the connection ends.
struct TransportPart {
    uint64_t tcp_send_queue = 0;
    uint64_t udp_send_queue = 0;
    int64_t relay_round_trip_us = -1;
    uint64_t dropped_foreign = 0;
    LinkSimulationCounters simulated_sent;  // both paths together
    LinkSimulationCounters simulated_received;
};

// A session's statistics since its last connect (still readable after the
// connection ended); cheap to take every frame.
struct MultiplayerStats {
    ModeTraffic modes[3];                      // by transfer mode 0, 1, 2
    uint64_t dropped_send_busy = 0;            // send_packet answered busy
    uint64_t dropped_out_of_order = 0;         // mode 1, older than the last one delivered
    uint64_t dropped_reassembly = 0;           // split messages expired or invalid
    uint64_t dropped_unknown_sender = 0;       // a slot not in the room
    uint64_t dropped_before_announcement = 0;  // before the session nonce was known, both ways
    uint64_t dropped_foreign = 0;              // oversized, undecodable or of another session
    uint64_t tcp_send_queue = 0;
    uint64_t udp_send_queue = 0;
    uint64_t reassemblies_in_progress = 0;
    int64_t relay_round_trip_us = -1;       // -1 = unknown
    bool simulated = false;                 // the counters below mean something
    LinkSimulationCounters simulated_sent;  // both paths together
    LinkSimulationCounters simulated_received;
};

}  // namespace zeq::network
