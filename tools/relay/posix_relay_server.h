#pragma once

// The relay on Linux: one epoll loop over the TCP listener, the UDP socket,
// every TCP connection and the stop signals. Rooms, routing and the datagram
// and handshake formats live in their own files; this one moves bytes
// between them and the sockets and enforces the time and memory limits.
// The TCP half is posix_relay_server.cpp, the UDP half posix_relay_datagrams.cpp.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/flow_control.h"
#include "relay/posix_event_loop.h"
#include "relay/posix_metrics_endpoint.h"
#include "relay/posix_tcp_connection.h"
#include "relay/posix_udp_endpoint.h"
#include "relay/relay_config.h"
#include "relay/relay_metrics.h"
#include "relay/replay_window.h"
#include "relay/room_registry.h"

namespace zeq::relay {

class RelayServer {
public:
    RelayServer(const RelayConfig& config, std::string secret);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Binds both sockets and prints the listening line on standard output.
    bool start(std::string& error);
    // Serves until SIGINT or a second SIGTERM, or until the drain that the
    // first SIGTERM starts is over; the process exit code.
    int run();

private:
    // Event keys: the two sockets, then one per TCP connection.
    static constexpr uint64_t kListenerKey = 1;
    static constexpr uint64_t kUdpKey = 2;
    static constexpr uint64_t kMetricsListenerKey = 3;
    static constexpr uint64_t kFirstMetricsClientKey = uint64_t{1} << 62;
    static constexpr ConnectionId kFirstConnectionId = 16;

    void accept_connections();
    void serve_connection(ConnectionId id, uint32_t events);
    void process_input(TcpConnection& connection);
    void handle_handshake(TcpConnection& connection, const uint8_t* data, size_t size);
    void handle_envelope_frame(TcpConnection& connection, const uint8_t* data, size_t size);
    void reject(TcpConnection& connection, Rejection why, const std::string& reason);
    // `data` is a frame's payload in the sender's input, its length in the
    // four bytes before it. `sole` when the frame has no other recipient.
    void deliver_frame(TcpConnection& from, ConnectionId to, const uint8_t* data, size_t size, bool sole);
    void count_sent_frame(size_t framed_size);
    // Writes the pending direct run, if any (see direct_).
    void send_direct_run();
    // Writes what the frames of one read queued, and holds `sender` for a
    // recipient whose output has piled up.
    void flush_delivered(TcpConnection& sender);
    void flush_connection(TcpConnection& connection);
    void watch_writes(TcpConnection& connection, bool wanted);
    void watch_reads(TcpConnection& connection, bool wanted);
    void update_interest(TcpConnection& connection);
    // Stops reading `sender` when `recipient`'s output has piled up (see flow_).
    void hold_if_backlogged(TcpConnection& sender, const TcpConnection& recipient);
    // Reads again the senders flow_ lets go, once the current events are served.
    void resume_senders(const std::vector<ConnectionId>& senders);
    void resume_released();
    void drop_connection(TcpConnection& connection, const std::string& reason);

    void receive_datagrams();
    void handle_auth_request(const uint8_t* data, size_t size, const PeerAddress& from);
    void handle_data_datagram(const uint8_t* data, size_t size, const PeerAddress& from);
    // Admits a datagram of the session of `slot` in `room` by its stamp,
    // moving the session to `from` when it is the newest yet from elsewhere;
    // false, counted, when the datagram must be dropped.
    bool follow_player(const SessionId& session, const Room& room, uint8_t slot, const PeerAddress& from,
                       const DatagramStamp& stamp);
    void watch_udp_writes();

    void enforce_deadlines();
    void forget_dropped();
    void shut_down();

    // Draining: no new rooms, not ready; over once no room is left or the
    // drain time has passed.
    void begin_drain();
    bool drain_over();
    bool ready() const;
    std::string metrics_text() const;

    RelayConfig config_;
    std::string secret_;
    RoomRegistry registry_;
    FlowControl flow_;  // which senders wait for which recipients; their epoll interest is kept here
    PosixEventLoop loop_;
    int listener_fd_ = -1;
    int spare_fd_ = -1;  // given up to accept-and-close when descriptors run out
    std::unique_ptr<UdpEndpoint> udp_;
    bool udp_write_interest_ = false;
    std::unordered_map<ConnectionId, std::unique_ptr<TcpConnection>> connections_;
    std::vector<ConnectionId> dropped_;
    std::vector<ConnectionId> delivered_to_;  // recipients of the read being processed
    std::vector<ConnectionId> released_;      // senders no longer held, input to take up
    std::vector<ConnectionId> recipients_;    // of the frame being routed
    // Consecutive frames of the read being processed that all go to one
    // recipient with nothing queued: they leave in one write straight from
    // the sender's input (which stays as it is until then), and only what
    // the socket does not take is copied into the recipient's queue.
    struct DirectRun {
        ConnectionId from = 0;
        ConnectionId to = 0;
        const uint8_t* begin = nullptr;
        size_t size = 0;
    };
    DirectRun direct_;
    ConnectionId next_id_;
    int64_t next_deadline_check_ms_ = 0;
    RelayCounters counters_;
    std::unique_ptr<MetricsEndpoint> metrics_;
    bool draining_ = false;
    int64_t drain_started_ms_ = 0;
    int64_t drain_deadline_ms_ = 0;
};

}  // namespace zeq::relay
