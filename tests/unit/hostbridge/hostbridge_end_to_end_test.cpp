// The hosted path end to end on Linux, with real processes: zeq-hostbridge-sim
// hands out a room whose descriptor points at a running zeq-relay; every
// player redeems its ticket with HostedSessionClient and joins the relay over
// TCP and UDP with what the descriptor says.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostbridge/hosted_session_client.h"
#include "network/data_plane_envelope.h"
#include "network/tcp_transport.h"
#include "network/udp_transport.h"
#include "posix_hostbridge_sim_process.h"
#include "relay_process_support.h"

namespace zeq::hostbridge {
namespace {

namespace net = zeq::network;
using Clock = std::chrono::steady_clock;
using testing::HostbridgeSimProcess;

// One deadline bounds every wait here: starting the relay and simulator, polling, and waiting for
// exits.
constexpr int kDeadlineMs = 10000;
// Both secrets are also searched for in the process logs at teardown and must never appear there.
const std::string kBootstrapSecret = "bootstrap-secret-for-the-e2e-test";
const std::string kRelaySecret = "relay-secret-for-the-e2e-test-0123456789";

// slot is the relay slot the test expects this member to be given.
struct Member {
    std::string id;
    std::string ticket;
    uint8_t slot;
};
// The first player hosts and holds slot 1; the others follow in room order.
const std::vector<Member> kRoom = {{"alice", "ticket-a", 1}, {"bob", "ticket-b", 2}, {"carol", "ticket-c", 3}};

// One game's view: its session, the descriptor it redeemed, both relay channels, the TCP frames
// received and the room events gathered by polling.
struct Player {
    HostedSessionClient session;
    DataPlaneDescriptor descriptor;
    net::TcpTransport tcp;
    net::UdpTransport udp;
    std::vector<std::vector<uint8_t>> tcp_in;
    std::vector<HostedRoomEvent> events;
};

class HostbridgeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulator refuses folders that others may write to: a fresh
        // 0700 folder of our own holds every socket.
        char pattern[] = "/tmp/zeq-hostbridge-e2e-XXXXXX";
        // mkdtemp creates the folder with mode 0700 and writes its real name back into pattern.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        bootstrap_ = folder_ + "/bootstrap";
        std::string error;
        // The relay starts first because the simulator's arguments need its live TCP and UDP
        // ports.
        ASSERT_TRUE(relay_.start(kRelaySecret, {}, kDeadlineMs, error)) << error;
        std::string room = "arena:";
        for (const Member& member : kRoom) {
            // The comma is skipped for slot 1, which comes first, giving
            // "arena:alice=ticket-a,bob=ticket-b,carol=ticket-c".
            room += (member.slot == 1 ? "" : ",") + member.id + "=" + member.ticket;
        }
        ASSERT_TRUE(
            sim_.start({"--bootstrap", bootstrap_, "--room", room, "--relay-host", "127.0.0.1", "--relay-tcp-port",
                        std::to_string(relay_.tcp_port()), "--relay-udp-port", std::to_string(relay_.udp_port())},
                       kBootstrapSecret, kRelaySecret, kDeadlineMs, error))
            << error;
    }

    void TearDown() override {
        int exit_code = -1;
        // A test that already stopped the simulator skips the quit request; otherwise a clean quit
        // must exit with code 0.
        if (sim_.running()) {
            EXPECT_TRUE(sim_.control("quit"));
            EXPECT_TRUE(sim_.wait_exit(kDeadlineMs, exit_code)) << "no exit after quit";
            EXPECT_EQ(exit_code, 0) << sim_.log();
        }
        // Neither secret, nor any token's signature, ever reaches a log.
        const std::string logs = sim_.log() + relay_.log();
        EXPECT_EQ(logs.find(kBootstrapSecret), std::string::npos) << logs;
        EXPECT_EQ(logs.find(kRelaySecret), std::string::npos) << logs;
        for (const std::string& token : tokens_) {
            // Searches for each token's last dot-separated piece, dot included, in both logs.
            EXPECT_EQ(logs.find(token.substr(token.rfind('.'))), std::string::npos) << logs;
        }
        // The relay is stopped only after its log has been read for the secret checks.
        if (relay_.running()) {
            relay_.stop(kDeadlineMs, exit_code);
        }
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(folder_, ignored);
    }

    // Redeems `member`'s ticket and joins the relay over both channels, TCP
    // first and UDP with the envelope version TCP agreed on.
    void join(const Member& member, Player& player) {
        std::string error;
        // The connect arguments are the ticket, the bootstrap socket path and the bootstrap
        // secret. On success the redeemed descriptor is written into player.descriptor.
        ASSERT_TRUE(player.session.connect({member.ticket, bootstrap_, kBootstrapSecret}, player.descriptor, error))
            << member.id << ": " << error << "\n"
            << sim_.log();
        const DataPlaneDescriptor& descriptor = player.descriptor;
        // Recorded so TearDown can check that no token signature was logged.
        tokens_.push_back(descriptor.tcp.token);
        net::TransportEndpoint tcp;
        tcp.host = descriptor.tcp.host;
        tcp.port = descriptor.tcp.port;
        tcp.token = descriptor.tcp.token;
        tcp.frame_max_bytes = descriptor.tcp.frame_max_bytes;
        ASSERT_TRUE(player.tcp.connect(tcp, nullptr, error)) << member.id << ": " << error << relay_.log();
        net::TransportEndpoint udp;
        udp.host = descriptor.udp.host;
        udp.port = descriptor.udp.port;
        udp.token = descriptor.udp.token;
        udp.payload_max_bytes = descriptor.udp.payload_max_bytes;
        // UDP must use the envelope version agreed during the TCP connect, so TCP has to connect
        // first.
        udp.envelope_version = player.tcp.selected_envelope_version();
        ASSERT_TRUE(player.udp.connect(udp, nullptr, error)) << member.id << ": " << error << relay_.log();
    }

    std::string folder_;
    std::string bootstrap_;
    relay::testing::RelayProcess relay_;
    HostbridgeSimProcess sim_;
    std::vector<std::string> tokens_;
};

// Pumps every player's session, TCP and UDP each millisecond until done() holds or the deadline
// passes. done() is checked before the first poll. Only session poll failures count as test
// failures, TCP frames pile up in tcp_in, and UDP payloads are discarded.
bool poll_until(const std::vector<std::unique_ptr<Player>>& players, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        for (const auto& player : players) {
            std::string error;
            EXPECT_TRUE(player->session.poll(player->events, error)) << error;
            player->tcp.poll(player->tcp_in, error);
            std::vector<std::vector<uint8_t>> ignored;
            player->udp.poll(ignored, error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(HostbridgeEndToEnd, EveryPlayerGetsTheSameSlotsFromTheDescriptorOnBothChannels) {
    std::vector<std::unique_ptr<Player>> players;
    for (const Member& member : kRoom) {
        players.push_back(std::make_unique<Player>());
        join(member, *players.back());
        // An ASSERT inside join() only returns from join(), so the fatal failure has to be checked
        // here.
        ASSERT_FALSE(HasFatalFailure());
    }

    std::vector<HostedPlayer> roster;
    std::vector<net::SlotAssignment> slots;
    for (const Member& member : kRoom) {
        // Each roster entry is an id and a name.
        roster.push_back({member.id, member.id});  // the simulator names players by their ids
        slots.push_back({member.id, member.slot});
    }
    for (size_t i = 0; i < kRoom.size(); ++i) {
        const Member& member = kRoom[i];
        Player& player = *players[i];
        EXPECT_EQ(player.descriptor.room_id, "arena");
        EXPECT_EQ(player.descriptor.player_id, member.id);
        EXPECT_EQ(player.descriptor.host_id, "alice");
        EXPECT_EQ(player.descriptor.players, roster);
        // Both channels must report the same connected state and slot view.
        for (const net::NetworkTransport* transport : {static_cast<const net::NetworkTransport*>(&player.tcp),
                                                       static_cast<const net::NetworkTransport*>(&player.udp)}) {
            EXPECT_EQ(transport->state(), net::TransportState::connected) << member.id;
            EXPECT_EQ(transport->player_slot(), member.slot) << member.id;
            EXPECT_EQ(transport->host_slot(), 1) << member.id;
            EXPECT_EQ(transport->player_slots(), slots) << member.id;
        }
    }

    // The host sends one envelope straight to carol's slot.
    net::DataPlaneEnvelope record;
    record.message_kind = net::kMessageKindP2p;
    record.p2p_metadata = net::kP2pMetadataKtpv;
    record.route_kind = net::kRouteDirect;
    // The slots name alice as source (slot 1) and carol as target (slot 3) for a direct route.
    record.source_slot = 1;
    record.target_slot = 3;
    record.payload = {'h', 'e', 'l', 'l', 'o'};
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(net::encode_envelope(record, bytes, error)) << error;
    ASSERT_EQ(players[0]->tcp.send(bytes, error), net::SendStatus::ok) << error;
    // Carol's TCP frames are gathered only by poll_until, so the wait has to pump all players.
    ASSERT_TRUE(poll_until(players, [&] { return !players[2]->tcp_in.empty(); })) << relay_.log();
    net::DataPlaneEnvelope received;
    ASSERT_TRUE(net::decode_envelope(players[2]->tcp_in.front(), received, error)) << error;
    EXPECT_EQ(received.source_slot, 1);
    EXPECT_EQ(received.route_kind, net::kRouteDirect);
    EXPECT_EQ(received.payload, record.payload);

    // A room event from the bridge reaches every attached game.
    ASSERT_TRUE(sim_.control("left arena carol"));
    ASSERT_TRUE(poll_until(players, [&] {
        for (const auto& player : players) {
            if (player->events.empty()) {
                return false;
            }
        }
        return true;
    })) << sim_.log();
    for (const auto& player : players) {
        ASSERT_EQ(player->events.size(), 1u);
        EXPECT_EQ(player->events[0].kind, HostedRoomEventKind::player_left);
        EXPECT_EQ(player->events[0].player_id, "carol");
        EXPECT_EQ(player->events[0].player_name, "carol");
    }
}

TEST_F(HostbridgeEndToEnd, ATicketIsRedeemedOnceAndADetachEndsTheSession) {
    Player first;
    join(kRoom[1], first);
    ASSERT_FALSE(HasFatalFailure());
    HostedSessionClient again;
    DataPlaneDescriptor descriptor;
    std::string error;
    // Bob's ticket was already redeemed by join(), so a second redemption is refused.
    EXPECT_FALSE(again.connect({kRoom[1].ticket, bootstrap_, kBootstrapSecret}, descriptor, error));
    EXPECT_EQ(error, "LAUNCH_TICKET_INVALID: unknown or already redeemed launch ticket");
    // Carol's ticket is still unused here, so the only reason to refuse is the wrong secret.
    EXPECT_FALSE(again.connect({kRoom[2].ticket, bootstrap_, "wrong"}, descriptor, error));
    EXPECT_EQ(error, "BOOTSTRAP_SECRET_INVALID: bootstrap secret does not match");

    ASSERT_TRUE(sim_.control("detach arena bob match over"));
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    // Stops at the first event or at the deadline; the size check below then tells the two apart.
    while (first.events.empty() && Clock::now() < deadline) {
        ASSERT_TRUE(first.session.poll(first.events, error)) << error;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(first.events.size(), 1u) << sim_.log();
    EXPECT_EQ(first.events[0].kind, HostedRoomEventKind::detached);
    EXPECT_EQ(first.events[0].reason, "match over");
}

// Polls each session until it holds `count` events.
bool poll_events_until(const std::vector<Player*>& players, size_t count) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    for (;;) {
        bool done = true;
        for (Player* player : players) {
            std::string error;
            EXPECT_TRUE(player->session.poll(player->events, error)) << error;
            done = done && player->events.size() >= count;
        }
        if (done) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(HostbridgeEndToEnd, AClosedSessionTellsTheRestOfTheRoomThatThePlayerLeft) {
    std::vector<std::unique_ptr<Player>> players;
    // Sessions only: this test needs no relay channels.
    for (const Member& member : kRoom) {
        players.push_back(std::make_unique<Player>());
        std::string error;
        ASSERT_TRUE(players.back()->session.connect({member.ticket, bootstrap_, kBootstrapSecret},
                                                    players.back()->descriptor, error))
            << member.id << ": " << error << "\n"
            << sim_.log();
    }
    players[2]->session.close();  // carol quits the room
    // Waits for the simulator's own log line, so the departure is handled before the next control
    // line is sent.
    ASSERT_TRUE(sim_.wait_for_log("session arena/carol: closed; told the room that carol left", kDeadlineMs))
        << sim_.log();
    // The control lines keep working next to it; what follows the departure
    // also shows that it was announced once.
    ASSERT_TRUE(sim_.control("joined arena carol"));
    const std::vector<Player*> staying = {players[0].get(), players[1].get()};
    // If carol's departure were announced twice, the second event would be player_left rather than
    // player_joined, and the check below would fail.
    ASSERT_TRUE(poll_events_until(staying, 2)) << sim_.log();
    for (Player* player : staying) {
        ASSERT_EQ(player->events.size(), 2u) << player->descriptor.player_id;
        EXPECT_EQ(player->events[0].kind, HostedRoomEventKind::player_left);
        EXPECT_EQ(player->events[0].player_id, "carol");
        EXPECT_EQ(player->events[1].kind, HostedRoomEventKind::player_joined);
        EXPECT_EQ(player->events[1].player_id, "carol");
    }
}

TEST_F(HostbridgeEndToEnd, AGameProcessThatEndsLeavesTheRoom) {
    Player alice;
    std::string error;
    ASSERT_TRUE(alice.session.connect({kRoom[0].ticket, bootstrap_, kBootstrapSecret}, alice.descriptor, error))
        << error << "\n"
        << sim_.log();
    // Bob attaches from a process of his own that ends without closing anything.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HostedSessionClient bob;
        DataPlaneDescriptor descriptor;
        std::string child_error;
        const bool joined = bob.connect({kRoom[1].ticket, bootstrap_, kBootstrapSecret}, descriptor, child_error);
        ::_exit(joined ? 0 : 1);
    }
    int status = 0;
    // Bob's exit status tells whether he redeemed and attached before ending.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sim_.log();
    // Alice is told that bob left once his process is gone.
    ASSERT_TRUE(poll_events_until({&alice}, 1)) << sim_.log();
    ASSERT_EQ(alice.events.size(), 1u);
    EXPECT_EQ(alice.events[0].kind, HostedRoomEventKind::player_left);
    EXPECT_EQ(alice.events[0].player_id, "bob");
    EXPECT_NE(sim_.log().find("session arena/bob: closed; told the room that bob left"), std::string::npos)
        << sim_.log();
}

TEST_F(HostbridgeEndToEnd, AStopSignalEndsTheSimulatorAndRemovesItsSockets) {
    ASSERT_TRUE(std::filesystem::exists(bootstrap_));
    int exit_code = -1;
    // After SIGTERM the simulator must exit with code 0. TearDown then finds it stopped and skips
    // the quit request.
    ASSERT_TRUE(sim_.signal_and_wait(SIGTERM, kDeadlineMs, exit_code)) << sim_.log();
    EXPECT_EQ(exit_code, 0) << sim_.log();
    // Every socket the simulator made was inside folder_, so an empty folder shows they were all
    // removed.
    EXPECT_TRUE(std::filesystem::is_empty(folder_)) << sim_.log();
}

}  // namespace
}  // namespace zeq::hostbridge
