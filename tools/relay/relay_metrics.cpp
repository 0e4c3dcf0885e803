/*
 * Builds the Prometheus text for /metrics from a counters snapshot and a gauges snapshot.
 * MetricsWriter appends to one string: family writes a metric's HELP and TYPE lines once, then
 * sample writes each series under it. The label functions turn the fixed enums into label values,
 * so every series exists, even at zero, from the first scrape. Process CPU and memory appear only
 * when the gauges say they were read.
 */
#include "relay/relay_metrics.h"

#include <cstdio>

namespace zeq::relay {
namespace {

class MetricsWriter {
public:
    explicit MetricsWriter(std::string& out) : out_(out) {}

    // Called once per metric name, before all of that name's samples.
    void family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // `labels` is empty or `key="value",...` of fixed texts.
    void sample(const char* name, const std::string& labels, uint64_t value) {
        head(name, labels);
        out_ += std::to_string(value);
        out_ += '\n';
    }

    void sample(const char* name, double value) {
        char text[64];
        // Six decimals; a double's %.6f text fits the 64-byte buffer for CPU-second values.
        std::snprintf(text, sizeof text, "%.6f", value);
        head(name, "");
        out_ += text;
        out_ += '\n';
    }

private:
    void head(const char* name, const std::string& labels) {
        out_ += name;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
    }

    std::string& out_;
};

// The value is not escaped, so it must be a fixed text without quotes or backslashes, such as the
// labels below.
std::string label(const char* key, const char* value) { return std::string(key) + "=\"" + value + "\""; }

// Only the two real channels; count_ is left out.
constexpr Channel kChannels[] = {Channel::tcp, Channel::udp};

}  // namespace

// Values outside the enum, count_ included, read as "other".
const char* rejection_label(Rejection why) {
    switch (why) {
    case Rejection::bad_handshake:
        return "bad_handshake";
    case Rejection::bad_token:
        return "bad_token";
    case Rejection::room_refused:
        return "room_refused";
    case Rejection::draining:
        return "draining";
    case Rejection::timeout:
        return "timeout";
    case Rejection::connection_limit:
        return "connection_limit";
    case Rejection::abandoned:
        return "abandoned";
    case Rejection::auth_repeated:
        return "auth_repeated";
    case Rejection::count_:
        break;
    }
    return "other";
}

const char* drop_label(Drop why) {
    switch (why) {
    case Drop::slow_reader:
        return "slow_reader";
    case Drop::unroutable:
        return "unroutable";
    case Drop::unknown_session:
        return "unknown_session";
    case Drop::oversized:
        return "oversized";
    case Drop::udp_queue_full:
        return "udp_queue_full";
    case Drop::replayed:
        return "replayed";
    case Drop::count_:
        break;
    }
    return "other";
}

// Any value other than tcp reads as "udp".
const char* channel_label(Channel channel) { return channel == Channel::tcp ? "tcp" : "udp"; }

std::string render_metrics(const RelayCounters& c, const RelayGauges& g) {
    std::string out;
    // Only an initial capacity; the string grows past it if needed.
    out.reserve(4096);
    MetricsWriter w(out);

    w.family("zeq_relay_rooms", "gauge", "Rooms the relay holds.");
    w.sample("zeq_relay_rooms", "", g.rooms);
    w.family("zeq_relay_players", "gauge", "Players seated in a room over TCP.");
    w.sample("zeq_relay_players", "", g.players);
    w.family("zeq_relay_connections", "gauge", "TCP connections, seated or still in their handshake.");
    w.sample("zeq_relay_connections", "", g.connections);
    w.family("zeq_relay_ready", "gauge", "1 while the relay takes new rooms.");
    w.sample("zeq_relay_ready", "", g.ready ? 1 : 0);
    w.family("zeq_relay_draining", "gauge", "1 once a stop request has started the drain.");
    w.sample("zeq_relay_draining", "", g.draining ? 1 : 0);

    w.family("zeq_relay_handshakes_accepted_total", "counter", "Players admitted, by channel.");
    for (const Channel ch : kChannels) {
        w.sample("zeq_relay_handshakes_accepted_total", label("channel", channel_label(ch)),
                 c.handshakes_accepted[static_cast<size_t>(ch)]);
    }
    w.family("zeq_relay_handshakes_rejected_total", "counter",
             "Handshakes and authentication requests turned away, by channel and reason.");
    // 2 channels times 8 reasons give 16 samples, each written even at zero.
    for (const Channel ch : kChannels) {
        for (size_t r = 0; r < static_cast<size_t>(Rejection::count_); ++r) {
            w.sample(
                "zeq_relay_handshakes_rejected_total",
                label("channel", channel_label(ch)) + "," + label("reason", rejection_label(static_cast<Rejection>(r))),
                c.handshakes_rejected[static_cast<size_t>(ch)][r]);
        }
    }

    w.family("zeq_relay_frames_received_total", "counter", "TCP envelope frames received from players.");
    w.sample("zeq_relay_frames_received_total", "", c.frames_received);
    w.family("zeq_relay_frames_sent_total", "counter", "TCP frames forwarded to players.");
    w.sample("zeq_relay_frames_sent_total", "", c.frames_sent);
    w.family("zeq_relay_datagrams_received_total", "counter", "Datagrams read from the UDP socket.");
    w.sample("zeq_relay_datagrams_received_total", "", c.datagrams_received);
    w.family("zeq_relay_datagrams_sent_total", "counter", "Data datagrams forwarded to players.");
    w.sample("zeq_relay_datagrams_sent_total", "", c.datagrams_sent);
    w.family("zeq_relay_received_bytes_total", "counter",
             "Bytes of frames (with their length) and datagrams received, by channel.");
    for (const Channel ch : kChannels) {
        w.sample("zeq_relay_received_bytes_total", label("channel", channel_label(ch)),
                 c.bytes_received[static_cast<size_t>(ch)]);
    }
    w.family("zeq_relay_sent_bytes_total", "counter",
             "Bytes of frames (with their length) and datagrams forwarded, by channel.");
    for (const Channel ch : kChannels) {
        w.sample("zeq_relay_sent_bytes_total", label("channel", channel_label(ch)),
                 c.bytes_sent[static_cast<size_t>(ch)]);
    }
    w.family("zeq_relay_drops_total", "counter", "Players, envelopes and datagrams dropped, by reason.");
    // The index runs over the 6 Drop reasons and is cast back to the enum for its label.
    for (size_t r = 0; r < static_cast<size_t>(Drop::count_); ++r) {
        w.sample("zeq_relay_drops_total", label("reason", drop_label(static_cast<Drop>(r))), c.drops[r]);
    }
    w.family("zeq_relay_senders_held_total", "counter",
             "Times a sender was held back until a slow recipient caught up.");
    w.sample("zeq_relay_senders_held_total", "", c.senders_held);
    w.family("zeq_relay_migrations_total", "counter",
             "Players whose datagram address moved to a new one within a session.");
    w.sample("zeq_relay_migrations_total", "", c.migrations);

    // When the stats could not be read, these two families are left out rather than shown as zero.
    if (g.has_process_stats) {
        w.family("process_cpu_seconds_total", "counter", "User and system CPU time of the process.");
        w.sample("process_cpu_seconds_total", g.cpu_seconds);
        w.family("process_resident_memory_bytes", "gauge", "Resident memory of the process.");
        w.sample("process_resident_memory_bytes", "", g.resident_bytes);
    }
    return out;
}

}  // namespace zeq::relay
