#pragma once

// Small data-plane servers for transport tests: they listen on 127.0.0.1 with
// ephemeral ports and let a test say, byte by byte, what the server answers.
// The transport's blocking connect runs on a helper thread while the test
// thread plays the server.

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "network/network_transport.h"
#include "network_test_socket.h"

namespace zeq::test {

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<Bytes>;

// Generous bound for every wait on the other side.
inline constexpr int kTestWaitMs = 10000;

Bytes bytes_of(const std::string& text);
std::string text_of(const Bytes& bytes);

// Builds byte strings in network byte order.
class ByteWriter {
public:
    ByteWriter& u8(uint8_t value);
    ByteWriter& u16(uint16_t value);
    ByteWriter& u32(uint32_t value);
    ByteWriter& raw(const Bytes& bytes);
    ByteWriter& text(const std::string& text);
    ByteWriter& fill(size_t count, uint8_t value);
    const Bytes& bytes() const { return bytes_; }
    operator Bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// A 4-byte big-endian length, then the payload.
Bytes tcp_frame(const Bytes& payload);

// A TCP server for one client at a time.
class TcpTestServer {
public:
    TcpTestServer();
    ~TcpTestServer();
    TcpTestServer(const TcpTestServer&) = delete;
    TcpTestServer& operator=(const TcpTestServer&) = delete;

    bool listening() const { return listener_ != kNoTestSocket; }
    network::TransportEndpoint endpoint(const std::string& token = "token-1") const;

    bool accept(int timeout_ms = kTestWaitMs);
    bool send(const Bytes& bytes);
    bool send_frame(const Bytes& payload) { return send(tcp_frame(payload)); }
    bool read_exact(Bytes& bytes, size_t size, int timeout_ms = kTestWaitMs);
    bool read_frame(Bytes& payload, int timeout_ms = kTestWaitMs);
    // Accepts, reads the handshake request and answers with `ack_json` framed.
    bool serve_handshake(const std::string& ack_json, Bytes* request = nullptr);
    void close_client();

private:
    TestSocket listener_ = kNoTestSocket;
    TestSocket client_ = kNoTestSocket;
    uint16_t port_ = 0;
};

// A UDP server that answers whoever wrote to it last.
class UdpTestServer {
public:
    UdpTestServer();
    ~UdpTestServer();
    UdpTestServer(const UdpTestServer&) = delete;
    UdpTestServer& operator=(const UdpTestServer&) = delete;

    bool bound() const { return socket_ != kNoTestSocket; }
    network::TransportEndpoint endpoint(const std::string& token = "token-1", uint8_t envelope_version = 1) const;

    bool receive(Bytes& datagram, int timeout_ms = kTestWaitMs);
    bool reply(const Bytes& datagram);
    bool send_to(const PeerAddress& peer, const Bytes& datagram);
    const PeerAddress& client() const { return client_; }
    void close();

private:
    TestSocket socket_ = kNoTestSocket;
    uint16_t port_ = 0;
    PeerAddress client_;
};

// The acknowledgement of a well-behaved server: envelope version 1, this
// player in slot 2, the host "host" in slot 1.
std::string standard_tcp_ack();

// A UDP acknowledgement: session id, the server's payload limit, the 8 bytes
// nobody reads; then, when `version` is not 0, the version and slot data
// (player slot 2, host slot 1, roster "host"=1 and "me"=2).
Bytes udp_ack(const std::string& session_id, uint32_t payload_limit, uint8_t version = 1);
// The data datagram of a session.
Bytes udp_data(const std::string& session_id, const Bytes& payload);

struct ConnectResult {
    bool ok = false;
    std::string error;
};

// Runs the blocking `connect` on a helper thread.
std::future<ConnectResult> connect_in_background(network::NetworkTransport& transport,
                                                 network::TransportEndpoint endpoint);

// Connects through the server with `ack_json`; `frame_max_bytes` goes into the endpoint.
ConnectResult connect_tcp(TcpTestServer& server, network::NetworkTransport& transport, uint32_t frame_max_bytes = 0,
                          const std::string& ack_json = standard_tcp_ack());
// Connects through the server that answers with `ack`.
ConnectResult connect_udp(UdpTestServer& server, network::NetworkTransport& transport, const Bytes& ack,
                          network::TransportEndpoint endpoint);

struct PollResult {
    bool ok = true;     // every poll returned true
    bool done = false;  // `done` became true before the deadline
    std::string error;  // the failing poll's text
};

// Polls until `done()` holds, a poll fails, or `timeout_ms` has passed.
PollResult poll_until(network::NetworkTransport& transport, Frames& frames, const std::function<bool()>& done,
                      int timeout_ms = kTestWaitMs);

}  // namespace zeq::test
