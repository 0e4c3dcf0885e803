#include <gtest/gtest.h>

#include "network/tcp_transport.h"
#include "network/udp_transport.h"
#include "network_test_server.h"

namespace zeq::network {
namespace {

// Servers that take the request and never answer. Both transports give up
// after their 5 s limit; they wait side by side to keep the suite short.
TEST(NetworkTransportTimeout, SilentServersEndTheConnectAttempt) {
    test::TcpTestServer tcp_server;
    test::UdpTestServer udp_server;
    ASSERT_TRUE(tcp_server.listening());
    ASSERT_TRUE(udp_server.bound());
    TcpTransport tcp;
    UdpTransport udp;
    auto tcp_connecting = test::connect_in_background(tcp, tcp_server.endpoint());
    auto udp_connecting = test::connect_in_background(udp, udp_server.endpoint());

    test::Bytes request;
    EXPECT_TRUE(tcp_server.accept());
    EXPECT_TRUE(tcp_server.read_frame(request));
    EXPECT_TRUE(udp_server.receive(request));

    const test::ConnectResult tcp_result = tcp_connecting.get();
    const test::ConnectResult udp_result = udp_connecting.get();
    EXPECT_FALSE(tcp_result.ok);
    EXPECT_EQ(tcp_result.error, "Transport closed while receiving data");
    EXPECT_EQ(tcp.state(), TransportState::failed);
    EXPECT_FALSE(udp_result.ok);
    EXPECT_EQ(udp_result.error, "UDP transport authentication was rejected");
    EXPECT_EQ(udp.state(), TransportState::failed);
}

}  // namespace
}  // namespace zeq::network
