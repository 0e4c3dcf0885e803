#pragma once

// What the relay counts as it works, and the Prometheus text it serves on
// /metrics. Counting is a plain increment on the loop's own thread; the
// text is built only when a scrape asks for it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zeq::relay {

// Why a handshake (TCP) or an authentication request (UDP) was turned away.
// A fixed set, so that a peer cannot grow the number of series.
enum class Rejection {
    bad_handshake,     // not our handshake, or a frame length out of range
    bad_token,         // signature, expiry or roster of the token
    room_refused,      // room full, roster mismatch, too many rooms
    draining,          // a new room while the relay drains
    timeout,           // no handshake in time
    connection_limit,  // too many connections, or out of descriptors
    abandoned,         // closed by the peer before its handshake
    auth_repeated,     // another authentication of a player whose datagram session is open
    count_
};

// Why something the relay received or was to send went nowhere.
enum class Drop {
    slow_reader,      // a TCP player dropped for reading too slowly
    unroutable,       // an envelope that breaks the routing rules
    unknown_session,  // a datagram of no session, or from elsewhere without a sequence number
    oversized,        // a datagram beyond the payload limit
    udp_queue_full,   // a datagram the socket's queue had no room for
    replayed,         // a copy of a datagram its session has had already, or an old one from elsewhere
    count_
};

enum class Channel { tcp, udp, count_ };

struct RelayCounters {
    std::array<uint64_t, static_cast<size_t>(Channel::count_)> handshakes_accepted{};
    std::array<std::array<uint64_t, static_cast<size_t>(Rejection::count_)>, static_cast<size_t>(Channel::count_)>
        handshakes_rejected{};
    uint64_t frames_received = 0;     // TCP envelope frames from players
    uint64_t frames_sent = 0;         // TCP frames handed to recipients
    uint64_t datagrams_received = 0;  // every datagram read from the UDP socket
    uint64_t datagrams_sent = 0;      // data datagrams handed to recipients
    std::array<uint64_t, static_cast<size_t>(Channel::count_)> bytes_received{};
    std::array<uint64_t, static_cast<size_t>(Channel::count_)> bytes_sent{};
    std::array<uint64_t, static_cast<size_t>(Drop::count_)> drops{};
    uint64_t senders_held = 0;  // times a sender was held for a slow recipient
    uint64_t migrations = 0;    // datagram sessions moved to a player's new address

    void accepted(Channel channel) { ++handshakes_accepted[static_cast<size_t>(channel)]; }
    void rejected(Channel channel, Rejection why) {
        ++handshakes_rejected[static_cast<size_t>(channel)][static_cast<size_t>(why)];
    }
    void dropped(Drop why, uint64_t n = 1) { drops[static_cast<size_t>(why)] += n; }
};

// The state a scrape reads besides the counters.
struct RelayGauges {
    size_t rooms = 0;
    size_t players = 0;      // seated over TCP
    size_t connections = 0;  // TCP connections, seated or not
    bool ready = false;      // takes new rooms
    bool draining = false;
    double cpu_seconds = 0;  // user + system time of the process
    uint64_t resident_bytes = 0;
    bool has_process_stats = false;
};

const char* rejection_label(Rejection why);
const char* drop_label(Drop why);
const char* channel_label(Channel channel);

// The Prometheus text exposition format (version 0.0.4): HELP and TYPE
// lines, then the samples of each metric.
std::string render_metrics(const RelayCounters& counters, const RelayGauges& gauges);

}  // namespace zeq::relay
