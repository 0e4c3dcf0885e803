/*
 * Plays the server side of transport tests over loopback sockets. ByteWriter composes big-endian
 * byte strings, and tcp_frame and the UDP acknowledgement and data builders are built on it.
 * TcpTestServer and UdpTestServer send and receive those bytes through the test socket helpers. A
 * test starts the transport's blocking connect on a helper thread with connect_in_background while
 * its own thread accepts, reads the request and answers. connect_tcp and connect_udp pair the two
 * sides and join the thread before returning, and poll_until then drives the transport's poll on
 * the test thread until a caller's condition holds.
 */
#include "network_test_server.h"

#include <chrono>
#include <thread>

namespace zeq::test {

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

ByteWriter& ByteWriter::u8(uint8_t value) {
    bytes_.push_back(value);
    return *this;
}

ByteWriter& ByteWriter::u16(uint16_t value) {
    // Writes the high byte first, so 0x1234 becomes 12 34; u32 builds on this the same way,
    // turning 0x01020304 into 01 02 03 04.
    return u8(static_cast<uint8_t>(value >> 8)).u8(static_cast<uint8_t>(value));
}

ByteWriter& ByteWriter::u32(uint32_t value) {
    return u16(static_cast<uint16_t>(value >> 16)).u16(static_cast<uint16_t>(value));
}

ByteWriter& ByteWriter::raw(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

ByteWriter& ByteWriter::text(const std::string& text) { return raw(bytes_of(text)); }

ByteWriter& ByteWriter::fill(size_t count, uint8_t value) {
    bytes_.insert(bytes_.end(), count, value);
    return *this;
}

// The length prefix counts only the payload: a 5-byte payload yields 00 00 00 05 followed by those
// 5 bytes, 9 bytes in all.
Bytes tcp_frame(const Bytes& payload) { return ByteWriter().u32(static_cast<uint32_t>(payload.size())).raw(payload); }

// --- TCP -------------------------------------------------------------------

TcpTestServer::TcpTestServer() { listener_ = listen_tcp_loopback(port_); }

// The client is closed before the listener; either may still be kNoTestSocket here.
TcpTestServer::~TcpTestServer() {
    close_client();
    close_test_socket(listener_);
}

network::TransportEndpoint TcpTestServer::endpoint(const std::string& token) const {
    network::TransportEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port_;
    endpoint.token = token;
    return endpoint;
}

bool TcpTestServer::accept(int timeout_ms) {
    // Only one client is kept: the previous connection is dropped before waiting, so a failed
    // accept leaves client_ as kNoTestSocket rather than the old socket.
    close_client();
    client_ = accept_tcp(listener_, timeout_ms);
    return client_ != kNoTestSocket;
}

bool TcpTestServer::send(const Bytes& bytes) {
    return client_ != kNoTestSocket && send_all_bytes(client_, bytes.data(), bytes.size());
}

bool TcpTestServer::read_exact(Bytes& bytes, size_t size, int timeout_ms) {
    // The buffer is sized up front and filled in place; on failure it keeps the requested size
    // with only the leading bytes received, so callers must check the result.
    bytes.assign(size, 0);
    size_t done = 0;
    while (done < size) {
        // Each wait gets the full timeout afresh, so a slow trickle of bytes can take longer than
        // timeout_ms overall.
        if (client_ == kNoTestSocket || !wait_readable(client_, timeout_ms)) {
            return false;
        }
        const long n = receive_some_bytes(client_, bytes.data() + done, size - done);
        // Zero means the peer ended the stream before size bytes arrived.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool TcpTestServer::read_frame(Bytes& payload, int timeout_ms) {
    Bytes header;
    if (!read_exact(header, 4, timeout_ms)) {
        return false;
    }
    // Reassembles the big-endian prefix that tcp_frame writes: header 00 00 01 02 gives length
    // 258.
    const uint32_t length =
        (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | uint32_t{header[3]};
    return read_exact(payload, length, timeout_ms);
}

bool TcpTestServer::serve_handshake(const std::string& ack_json, Bytes* request) {
    Bytes received;
    // The request is copied out only after a complete frame has arrived.
    if (!accept() || !read_frame(received)) {
        return false;
    }
    if (request != nullptr) {
        *request = received;
    }
    // The acknowledgement gets the same length-prefixed framing the request used.
    return send_frame(bytes_of(ack_json));
}

void TcpTestServer::close_client() {
    close_test_socket(client_);
    client_ = kNoTestSocket;
}

// --- UDP -------------------------------------------------------------------

UdpTestServer::UdpTestServer() { socket_ = bind_udp_loopback(port_); }

UdpTestServer::~UdpTestServer() { close(); }

network::TransportEndpoint UdpTestServer::endpoint(const std::string& token, uint8_t envelope_version) const {
    network::TransportEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port_;
    endpoint.token = token;
    endpoint.envelope_version = envelope_version;
    return endpoint;
}

bool UdpTestServer::receive(Bytes& datagram, int timeout_ms) {
    // 65536 bytes covers any UDP datagram; the buffer is trimmed to the received size below.
    datagram.assign(65536, 0);
    if (socket_ == kNoTestSocket || !wait_readable(socket_, timeout_ms)) {
        return false;
    }
    // The sender's address is stored in client_, which is why reply answers whoever wrote last.
    const long n = receive_datagram_from(socket_, datagram.data(), datagram.size(), client_);
    if (n < 0) {
        return false;
    }
    // A zero-length datagram counts as received and leaves an empty vector.
    datagram.resize(static_cast<size_t>(n));
    return true;
}

bool UdpTestServer::reply(const Bytes& datagram) { return send_to(client_, datagram); }

bool UdpTestServer::send_to(const PeerAddress& peer, const Bytes& datagram) {
    return socket_ != kNoTestSocket && send_datagram_to(socket_, datagram.data(), datagram.size(), peer);
}

void UdpTestServer::close() {
    close_test_socket(socket_);
    socket_ = kNoTestSocket;
}

// --- scripted answers ----------------------------------------------------------

std::string standard_tcp_ack() {
    return R"({"type":"reliable_handshake_ack","selectedEnvelopeVersion":1,"playerSlot":2,)"
           R"("hostSlot":1,"playerSlots":[{"playerId":"host","slot":1},{"playerId":"me","slot":2}]})";
}

Bytes udp_ack(const std::string& session_id, uint32_t payload_limit, uint8_t version) {
    ByteWriter ack;
    // Header: "ZEQU", the bytes 1 and 2, then the session id with a 16-bit length, so id "s1" adds
    // 00 02 's' '1'.
    ack.text("ZEQU").u8(1).u8(2).u16(static_cast<uint16_t>(session_id.size())).text(session_id);
    // With version 0 the acknowledgement ends after the payload limit and the 8 bytes of 0xEE.
    ack.u32(payload_limit).fill(8, 0xEE);
    if (version != 0) {
        ack.u8(version).u8(2).u8(1).u8(2);
        // Each roster entry is a slot byte, a 16-bit name length and the name, e.g. 01 00 04
        // "host".
        ack.u8(1).u16(4).text("host");
        ack.u8(2).u16(2).text("me");
    }
    return ack;
}

Bytes udp_data(const std::string& session_id, const Bytes& payload) {
    // The same prefix as udp_ack, but with 3 in place of 2 as the second single byte; the payload
    // follows without a length of its own.
    return ByteWriter()
        .text("ZEQU")
        .u8(1)
        .u8(3)
        .u16(static_cast<uint16_t>(session_id.size()))
        .text(session_id)
        .raw(payload);
}

// --- driving a transport ---------------------------------------------------------

std::future<ConnectResult> connect_in_background(network::NetworkTransport& transport,
                                                 network::TransportEndpoint endpoint) {
    // std::launch::async forces a new thread, so connect blocks there instead of on the test
    // thread. transport is captured by reference and must outlive the future's work.
    return std::async(std::launch::async, [&transport, endpoint] {
        ConnectResult result;
        result.ok = transport.connect(endpoint, nullptr, result.error);
        return result;
    });
}

ConnectResult connect_tcp(TcpTestServer& server, network::NetworkTransport& transport, uint32_t frame_max_bytes,
                          const std::string& ack_json) {
    network::TransportEndpoint endpoint = server.endpoint();
    endpoint.frame_max_bytes = frame_max_bytes;
    auto connecting = connect_in_background(transport, endpoint);
    // Runs on the test thread while connect blocks on the helper.
    const bool served = server.serve_handshake(ack_json);
    // get() waits for the helper thread, so this returns only after connect has finished, even
    // when the server side failed.
    ConnectResult result = connecting.get();
    // A server failure overrides only a successful connect; when connect itself failed, its own
    // error text is kept.
    if (!served && result.ok) {
        result = {false, "the test server could not play its part"};
    }
    return result;
}

ConnectResult connect_udp(UdpTestServer& server, network::NetworkTransport& transport, const Bytes& ack,
                          network::TransportEndpoint endpoint) {
    auto connecting = connect_in_background(transport, endpoint);
    Bytes request;
    // The reply goes to the address the request came from, and it is skipped when nothing arrived
    // in time.
    const bool served = server.receive(request) && server.reply(ack);
    ConnectResult result = connecting.get();
    if (!served && result.ok) {
        result = {false, "the test server could not play its part"};
    }
    return result;
}

PollResult poll_until(network::NetworkTransport& transport, Frames& frames, const std::function<bool()>& done,
                      int timeout_ms) {
    // The deadline is fixed once before the loop, so time spent inside poll counts against
    // timeout_ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    PollResult result;
    for (;;) {
        // A failing poll ends the loop at once with ok false, before done is checked.
        if (!transport.poll(frames, result.error)) {
            result.ok = false;
            return result;
        }
        if (done()) {
            result.done = true;
            return result;
        }
        // done is checked at least once, even when timeout_ms is 0; on timeout ok stays true and
        // done stays false.
        if (std::chrono::steady_clock::now() >= deadline) {
            return result;
        }
        // Between polls, give the other side a moment rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace zeq::test
