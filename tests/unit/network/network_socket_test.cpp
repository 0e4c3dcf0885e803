/*
 * Tests the socket helpers and the slot roster check against a local TCP test server. The
 * open_socket cases check the exact error text for each way a connection fails, for both stream
 * and datagram sockets. The data tests then push bytes both ways through send_all and
 * receive_exact, including a reply split across two writes and a peer that closes early. The last
 * test runs validate_slot_metadata over a table of rosters that are valid or broken in a single
 * respect.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "network/slot_metadata.h"
#include "network/socket_functions.h"
#include "network/socket_io.h"
#include "network_test_server.h"

namespace zeq::network {
namespace {

using test::Bytes;
using test::TcpTestServer;

// --- open_socket ---------------------------------------------------------------

TEST(NetworkOpenSocket, ReportsWhyNoConnectionCameAbout) {
    // The server only lends a real port, so in each case just the field under test is wrong.
    TcpTestServer server;
    ASSERT_TRUE(server.listening());
    const TransportEndpoint good = server.endpoint();
    struct Case {
        const char* what;
        std::string host;
        uint16_t port;
        std::string text;
    } cases[] = {
        {"no host", "", good.port, "Transport endpoint is incomplete"},
        {"port 0", "127.0.0.1", 0, "Transport endpoint is incomplete"},
        // Longer than any DNS name may be: refused by the resolver itself,
        // without asking the network.
        {"unresolvable", std::string(300, 'a') + ".invalid", good.port, "Transport host could not be resolved"},
        {"nothing listening", "127.0.0.1", test::unused_loopback_port(), "Transport connection failed"},
    };
    // Each case runs once per socket type, and each protocol must give the same text.
    for (const Case& c : cases) {
        for (const auto& [type, protocol] : {std::pair{SocketType::stream, SocketProtocol::tcp},
                                             std::pair{SocketType::datagram, SocketProtocol::udp}}) {
            // The first three cases fail before any address is contacted, so they hold for UDP as
            // well.
            if (type == SocketType::datagram && c.text == "Transport connection failed") {
                continue;  // connecting a datagram socket only records the address
            }
            TransportEndpoint endpoint;
            endpoint.host = c.host;
            endpoint.port = c.port;
            std::string error;
            // The texts are compared exactly: changing a message in open_socket means changing
            // this table.
            EXPECT_EQ(open_socket(endpoint, type, protocol, nullptr, error), kInvalidSocket) << c.what;
            EXPECT_EQ(error, c.text) << c.what;
        }
    }
}

TEST(NetworkOpenSocket, ConnectsByNameAndMovesBytesBothWays) {
    TcpTestServer server;
    ASSERT_TRUE(server.listening());
    TransportEndpoint endpoint = server.endpoint();
    endpoint.host = "localhost";  // may resolve to ::1 first; 127.0.0.1 must follow
    std::string error;
    // Connect completes once the server's listen backlog takes the connection, so accept can come
    // after it.
    const SocketHandle socket = open_socket(endpoint, SocketType::stream, SocketProtocol::tcp, nullptr, error);
    ASSERT_NE(socket, kInvalidSocket) << error;
    ASSERT_TRUE(server.accept());

    // "hello server" is 12 bytes, which is the count read_exact waits for below.
    ASSERT_TRUE(send_all(socket, test::bytes_of("hello server"), nullptr, error)) << error;
    Bytes got;
    ASSERT_TRUE(server.read_exact(got, 12));
    EXPECT_EQ(test::text_of(got), "hello server");

    // receive_exact keeps reading until the count is complete.
    auto reading = std::async(std::launch::async, [socket] {
        std::string text;
        Bytes buffer(10);
        // This runs on its own thread because it blocks until all 10 bytes have come in, and the
        // server only sends after the task has started.
        const bool ok = receive_exact(socket, buffer.data(), buffer.size(), nullptr, text);
        return ok ? test::text_of(buffer) : "failed: " + text;
    });
    // Two separate writes of 4 and 6 bytes may arrive in two reads, which receive_exact must join
    // in order.
    ASSERT_TRUE(server.send(test::bytes_of("0123")));
    ASSERT_TRUE(server.send(test::bytes_of("456789")));
    EXPECT_EQ(reading.get(), "0123456789");
    close_socket(socket);
}

TEST(NetworkOpenSocket, ShortReadsAndDeadPeersHaveTheirTexts) {
    TcpTestServer server;
    ASSERT_TRUE(server.listening());
    std::string error;
    const SocketHandle socket = open_socket(server.endpoint(), SocketType::stream, SocketProtocol::tcp, nullptr, error);
    ASSERT_NE(socket, kInvalidSocket) << error;
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.send(test::bytes_of("abcd")));
    // The peer closes after 4 of the 10 bytes the client will ask for.
    server.close_client();

    Bytes buffer(10);
    // The read fails on end of stream, but the 4 bytes it already got are left in the buffer.
    EXPECT_FALSE(receive_exact(socket, buffer.data(), buffer.size(), nullptr, error));
    EXPECT_EQ(error, "Transport closed while receiving data");
    EXPECT_EQ(test::text_of(Bytes(buffer.begin(), buffer.begin() + 4)), "abcd");

    // The peer is gone: the first write may still be taken, but the peer's
    // reset makes a later one fail. Small writes never wait for buffer room.
    const Bytes chunk(1024, 0x42);
    // The deadline bounds the loop if the failure never comes; the expectation below then reports
    // the empty error.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    error.clear();
    // The sleep gives the peer's reset time to arrive between writes.
    while (send_all(socket, chunk, nullptr, error) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(error, "Transport send failed");
    close_socket(socket);

    error.clear();
    // An invalid handle gives the same text as a dead peer.
    EXPECT_FALSE(send_all(kInvalidSocket, chunk, nullptr, error));
    EXPECT_EQ(error, "Transport send failed");
}

// --- slot metadata ---------------------------------------------------------------

TEST(NetworkSlotMetadata, AcceptsOnlyAConsistentRoster) {
    // The smallest valid roster with two players: the host in slot 1 and the player in slot 2.
    const std::vector<SlotAssignment> pair = {{"host", 1}, {"me", 2}};
    std::vector<SlotAssignment> full;
    // Slots 1 to 64 each hold one player, which fills the roster exactly.
    for (int slot = 1; slot <= 64; ++slot) {
        full.push_back({"p" + std::to_string(slot), static_cast<uint8_t>(slot)});
    }
    std::vector<SlotAssignment> too_many = full;
    // A 65th entry both goes over the count and repeats slot 64, so either rule alone rejects it.
    too_many.push_back({"p65", 64});

    struct Case {
        const char* what;
        uint8_t player;
        uint8_t host;
        std::vector<SlotAssignment> roster;
        bool valid;
    } cases[] = {
        {"two players", 2, 1, pair, true},
        {"the host itself", 1, 1, {{"host", 1}}, true},
        {"64 players, last slot", 64, 1, full, true},
        {"player slot 0", 0, 1, pair, false},
        {"player slot 65", 65, 1, pair, false},
        {"host slot 2", 2, 2, pair, false},
        {"host slot 0", 2, 0, pair, false},
        {"empty roster", 1, 1, {}, false},
        {"65 entries", 2, 1, too_many, false},
        {"empty player id", 2, 1, {{"host", 1}, {"", 2}}, false},
        {"player id twice", 2, 1, {{"host", 1}, {"me", 2}, {"me", 3}}, false},
        {"slot twice", 2, 1, {{"host", 1}, {"me", 2}, {"you", 2}}, false},
        {"entry slot 0", 2, 1, {{"host", 1}, {"me", 2}, {"x", 0}}, false},
        {"entry slot 65", 2, 1, {{"host", 1}, {"me", 2}, {"x", 65}}, false},
        {"no entry for the player", 3, 1, pair, false},
        {"no entry for slot 1", 2, 1, {{"me", 2}, {"other", 3}}, false},
    };
    // Each rule appears in one case that breaks it, next to valid cases at the edges (a lone host,
    // slot 64).
    for (const Case& c : cases) {
        EXPECT_EQ(validate_slot_metadata(c.player, c.host, c.roster), c.valid) << c.what;
    }
}

}  // namespace
}  // namespace zeq::network
