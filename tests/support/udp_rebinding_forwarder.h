#pragma once

// A stand-in for a home router between one player and the relay (Linux,
// loopback only). The player sends to port(); each datagram leaves for the
// relay from the current outbound socket, and what the relay sends to that
// socket goes back to the player. rebind() opens a new outbound socket, as
// a router does when it has forgotten a quiet mapping and gives the next
// datagram a new source port. Old outbound sockets stay open and count what
// still reaches them, but pass nothing on: the router has forgotten them.
//
// It runs on its own thread, so that a player's blocking connect can go
// through it.
//
// Two more things a path does: drop_replies() loses what the relay sends
// next (an acknowledgement, say), and send_as_player() puts a datagram on
// the wire with the player's current outside address as its source, as a
// duplicating network or someone forging that address would.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeq::relay::testing {

class UdpRebindingForwarder {
public:
    UdpRebindingForwarder() = default;
    ~UdpRebindingForwarder();
    UdpRebindingForwarder(const UdpRebindingForwarder&) = delete;
    UdpRebindingForwarder& operator=(const UdpRebindingForwarder&) = delete;

    // Opens the player side and the first outbound socket, and starts.
    bool start(uint16_t relay_udp_port, std::string& error);
    uint16_t port() const { return inside_port_; }
    // A new outbound socket from now on; false when none could be opened.
    bool rebind(std::string& error);

    struct Outbound {
        uint16_t port = 0;
        size_t received = 0;  // datagrams the relay sent to this socket
    };
    std::vector<Outbound> outbound() const;
    // Datagrams passed on to the relay so far.
    size_t forwarded() const;
    // The last datagram passed on to the relay (empty before the first).
    std::vector<uint8_t> last_forwarded() const;
    // The next `count` datagrams the relay sends to the newest outbound
    // socket are counted there but never reach the player.
    void drop_replies(size_t count);
    // Sends `datagram` to the relay from the newest outbound socket; the
    // player's own traffic and forwarded() are not touched.
    bool send_as_player(const std::vector<uint8_t>& datagram);

private:
    void run();
    void wake();

    int inside_fd_ = -1;
    int wake_fd_ = -1;
    uint16_t inside_port_ = 0;
    uint16_t relay_port_ = 0;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<int> outbound_fds_;
    std::vector<Outbound> outbound_;
    std::vector<uint8_t> player_address_;  // a sockaddr_in once the player has spoken
    size_t forwarded_ = 0;
    size_t replies_to_drop_ = 0;
    std::vector<uint8_t> last_forwarded_;
    std::thread thread_;
};

}  // namespace zeq::relay::testing
