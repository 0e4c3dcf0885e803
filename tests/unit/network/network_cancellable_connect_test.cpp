#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "network/socket_functions.h"
#include "network/socket_io.h"
#include "network/tcp_transport.h"
#include "network/udp_transport.h"
#include "network_test_server.h"

namespace zeq::network {
namespace {

using Clock = std::chrono::steady_clock;

// Far below the transports' 5 s handshake limits, far above one 25 ms slice.
constexpr auto kPromptly = std::chrono::seconds(3);

// Runs the blocking connect on a helper thread, the way the multiplayer
// worker does, with `cancel` (or none).
std::future<test::ConnectResult> connect_cancellable(NetworkTransport& transport, TransportEndpoint endpoint,
                                                     const platform::CancelSignal* cancel) {
    return std::async(std::launch::async, [&transport, endpoint, cancel] {
        test::ConnectResult result;
        result.ok = transport.connect(endpoint, cancel, result.error);
        return result;
    });
}

// --- a raised cancel ends the handshake ------------------------------------------

// The server accepts and then stays silent. Raised right after the accept the
// cancel may meet the connect, the request or the wait for the answer; raised
// after the request has arrived it meets the wait for the answer.
TEST(NetworkConnectCancel, EndsATcpHandshakeTheServerNeverAnswers) {
    for (const bool after_request : {false, true}) {
        SCOPED_TRACE(after_request ? "raised after the request" : "raised after the accept");
        test::TcpTestServer server;
        ASSERT_TRUE(server.listening());
        platform::CancelSignal cancel;
        TcpTransport tcp;
        auto connecting = connect_cancellable(tcp, server.endpoint(), &cancel);
        ASSERT_TRUE(server.accept());
        test::Bytes request;
        if (after_request) {
            ASSERT_TRUE(server.read_frame(request));
        }
        const Clock::time_point raised_at = Clock::now();
        cancel.raise();
        const test::ConnectResult result = connecting.get();
        EXPECT_LT(Clock::now() - raised_at, kPromptly);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(tcp.state(), TransportState::failed);
        if (after_request) {
            EXPECT_EQ(result.error, "Transport closed while receiving data");
        }
    }
}

TEST(NetworkConnectCancel, EndsAUdpAuthenticationTheServerNeverAnswers) {
    test::UdpTestServer server;
    ASSERT_TRUE(server.bound());
    platform::CancelSignal cancel;
    UdpTransport udp;
    auto connecting = connect_cancellable(udp, server.endpoint(), &cancel);
    test::Bytes request;
    ASSERT_TRUE(server.receive(request));
    const Clock::time_point raised_at = Clock::now();
    cancel.raise();
    const test::ConnectResult result = connecting.get();
    EXPECT_LT(Clock::now() - raised_at, kPromptly);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "UDP transport authentication was rejected");
    EXPECT_EQ(udp.state(), TransportState::failed);
}

// A cancel raised before the connect starts: the server never hears of it.
TEST(NetworkConnectCancel, RaisedBeforehandFailsAtOnce) {
    platform::CancelSignal cancel;
    cancel.raise();
    {
        test::TcpTestServer server;
        ASSERT_TRUE(server.listening());
        TcpTransport tcp;
        const Clock::time_point start = Clock::now();
        const test::ConnectResult result = connect_cancellable(tcp, server.endpoint(), &cancel).get();
        EXPECT_LT(Clock::now() - start, kPromptly);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "Transport connection failed");
        EXPECT_EQ(tcp.state(), TransportState::failed);
        EXPECT_FALSE(server.accept(100)) << "no connection should have been made";
    }
    {
        test::UdpTestServer server;
        ASSERT_TRUE(server.bound());
        UdpTransport udp;
        const Clock::time_point start = Clock::now();
        const test::ConnectResult result = connect_cancellable(udp, server.endpoint(), &cancel).get();
        EXPECT_LT(Clock::now() - start, kPromptly);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "Transport connection failed");
        EXPECT_EQ(udp.state(), TransportState::failed);
        test::Bytes request;
        EXPECT_FALSE(server.receive(request, 100)) << "no request should have been sent";
    }
}

// --- no raised cancel: connects as before -----------------------------------------

// The handshake needs the connected socket back in blocking mode with its
// time-outs; a cancel that is passed but quiet (or was cleared) changes nothing.
TEST(NetworkConnectCancel, QuietOrClearedCancelsLetBothTransportsConnect) {
    enum class Binding { none, quiet, cleared };
    for (const Binding binding : {Binding::none, Binding::quiet, Binding::cleared}) {
        SCOPED_TRACE(binding == Binding::none    ? "no cancel"
                     : binding == Binding::quiet ? "quiet cancel"
                                                 : "cleared cancel");
        platform::CancelSignal cancel;
        if (binding == Binding::cleared) {
            cancel.raise();
            cancel.clear();
        }
        const platform::CancelSignal* bound = binding == Binding::none ? nullptr : &cancel;

        test::TcpTestServer tcp_server;
        ASSERT_TRUE(tcp_server.listening());
        TcpTransport tcp;
        auto tcp_connecting = connect_cancellable(tcp, tcp_server.endpoint(), bound);
        const bool tcp_served = tcp_server.serve_handshake(test::standard_tcp_ack());
        const test::ConnectResult tcp_result = tcp_connecting.get();
        EXPECT_TRUE(tcp_served);
        EXPECT_TRUE(tcp_result.ok) << tcp_result.error;
        EXPECT_EQ(tcp.state(), TransportState::connected);
        EXPECT_EQ(tcp.player_slot(), 2);

        test::UdpTestServer udp_server;
        ASSERT_TRUE(udp_server.bound());
        UdpTransport udp;
        auto udp_connecting = connect_cancellable(udp, udp_server.endpoint(), bound);
        test::Bytes request;
        const bool udp_served = udp_server.receive(request) && udp_server.reply(test::udp_ack("session-1", 1200));
        const test::ConnectResult udp_result = udp_connecting.get();
        EXPECT_TRUE(udp_served);
        EXPECT_TRUE(udp_result.ok) << udp_result.error;
        EXPECT_EQ(udp.state(), TransportState::connected);
        EXPECT_EQ(udp.player_slot(), 2);
    }
}

// --- the socket layer with a cancel ------------------------------------------------

// The socket comes from the cancellable connect, which must hand it back in
// blocking mode. A time-out that runs out still reads as would_block; a raised
// cancel fails the waiting call; a non-blocking socket never waits, so the
// cancel does not touch it.
TEST(NetworkConnectCancel, OnlyCallsThatWouldWaitAnswerTheCancel) {
    test::TcpTestServer server;
    ASSERT_TRUE(server.listening());
    platform::CancelSignal cancel;
    std::string error;
    const SocketHandle socket = open_socket(server.endpoint(), SocketType::stream, SocketProtocol::tcp, &cancel, error);
    ASSERT_NE(socket, kInvalidSocket) << error;
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(set_receive_timeout(socket, 50));

    uint8_t buffer[16] = {};
    EXPECT_EQ(receive_some(socket, buffer, sizeof buffer, &cancel).status, IoStatus::would_block);

    cancel.raise();
    EXPECT_EQ(receive_some(socket, buffer, sizeof buffer, &cancel).status, IoStatus::failed);

    ASSERT_TRUE(set_non_blocking(socket));
    EXPECT_EQ(receive_some(socket, buffer, sizeof buffer, &cancel).status, IoStatus::would_block);
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    const IoResult sent = send_some(socket, ping, sizeof ping, &cancel);
    EXPECT_EQ(sent.status, IoStatus::transferred);
    EXPECT_EQ(sent.bytes, sizeof ping);
    test::Bytes got;
    EXPECT_TRUE(server.read_exact(got, sizeof ping));
    close_socket(socket);
}

}  // namespace
}  // namespace zeq::network
