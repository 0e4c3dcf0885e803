#pragma once

// Plain loopback sockets for the reference clients.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "multiplayer/multiplayer_events.h"

namespace zeq::bench {

struct Socket {
    int fd = -1;
    Socket() = default;
    Socket(Socket&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();
};

// A TCP connection to 127.0.0.1:port, Nagle off, non-blocking after connect.
bool connect_tcp(uint16_t port, Socket& socket, std::string& error);
// A UDP socket connected to 127.0.0.1:port, non-blocking.
bool connect_udp(uint16_t port, Socket& socket, std::string& error);
// A connected TCP pair over 127.0.0.1 (no forwarder), both non-blocking.
bool tcp_pair(Socket& writer, Socket& reader, std::string& error);

// Writes as much of `data` from `offset` as the socket takes; false on an error.
bool write_some(int fd, const std::vector<uint8_t>& data, size_t& offset);

// Reads length-prefixed frames as they come and counts them.
struct FrameCounter {
    std::vector<uint8_t> buffer;
    size_t used = 0;
    uint64_t frames = 0;
    uint64_t bytes = 0;  // frame bodies
    // When set, every frame's body is handed to it as a received packet,
    // the way a session hands its packets to the game.
    network::MultiplayerEvents* handler = nullptr;
    // Reads what has arrived; false when the connection closed or failed.
    bool read(int fd);
};

// Length-prefixed frames of `frame_bytes` each carrying `total` bytes in all.
std::vector<uint8_t> framed_stream(size_t total, size_t frame_bytes);

}  // namespace zeq::bench
