// Players of one room, each a real MultiplayerSession on scripted transports,
// joined through an in-memory relay that forwards each envelope by its route
// to the players already on the data plane (nobody else gets anything, as
// with the real relay). The players behave like a game's lobby: on hearing
// that a peer is ready they send it a reliable "register".

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "multiplayer_test_support.h"
#include "multiplayer/peer_packet_session.h"

namespace zeq::network::testing {
namespace {

using Kind = Event::Kind;

struct Player {
    int32_t slot = 0;
    std::shared_ptr<TransportScript> tcp = std::make_shared<TransportScript>();
    std::shared_ptr<TransportScript> udp = std::make_shared<TransportScript>();
    std::shared_ptr<HostedScript> hosted = std::make_shared<HostedScript>();
    std::shared_ptr<WorkerTracker> workers = std::make_shared<WorkerTracker>();
    EventRecorder recorder;
    std::unique_ptr<MultiplayerSession> session;
    bool on_plane = false;
    int connects = 0;
    std::vector<Event> seen;  // everything reported, in order
};

class PresenceRoomTest : public ::testing::Test {
protected:
    void make_room(int count) {
        std::vector<SlotAssignment> roster;
        for (int slot = 1; slot <= count; ++slot) {
            roster.push_back({"p" + std::to_string(slot), static_cast<uint8_t>(slot)});
        }
        for (int slot = 1; slot <= count; ++slot) {
            auto player = std::make_unique<Player>();
            player->slot = slot;
            player->tcp->roster = player->udp->roster = roster;
            player->tcp->player_slot = player->udp->player_slot = static_cast<uint8_t>(slot);
            MultiplayerSessionParts parts;
            parts.hosted = std::make_unique<FakeHostedSession>(player->hosted);
            parts.make_tcp = [script = player->tcp] { return std::make_unique<FakeTransport>(script); };
            parts.make_udp = [script = player->udp] { return std::make_unique<FakeTransport>(script); };
            parts.clock = [this] { return now; };
            parts.random = [] { return 0x5eed5eedu; };
            parts.start_thread = player->workers->starter(player->workers);
            Player* raw = player.get();
            player->recorder.hook = [this, raw](const Event& event) { on_event(*raw, event); };
            player->session = std::make_unique<MultiplayerSession>(player->recorder, std::move(parts));
            players.push_back(std::move(player));
        }
    }

    Player& at(int32_t slot) { return *players.at(static_cast<size_t>(slot - 1)); }

    // What the game does: register with every peer as it becomes ready.
    void on_event(Player& player, const Event& event) {
        player.seen.push_back(event);
        if (event.kind == Kind::peer_ready) {
            const std::string text = "register " + std::to_string(player.slot);
            EXPECT_EQ(player.session->send_packet(event.peer, Bytes(text.begin(), text.end()), 2),
                      SendPacketResult::ok);
        }
        if (event.kind == Kind::connected && send_from_connected) {
            const std::string text = "hello from " + std::to_string(player.slot);
            const int64_t target = player.slot == 1 ? 0 : 1;
            EXPECT_EQ(player.session->send_packet(target, Bytes(text.begin(), text.end()), 2), SendPacketResult::ok);
        }
    }

    // Connects one player: its worker runs, and its next poll (in pump)
    // completes the connection. The relay knows it from then on.
    void join(int32_t slot) {
        Player& player = at(slot);
        ASSERT_EQ(player.session->connect_from_test_context(descriptor_json(), "p" + std::to_string(slot)),
                  MultiplayerResult::ok);
        ASSERT_TRUE(player.workers->wait_finished(++player.connects));
        player.on_plane = true;
    }

    // One round: every player on the data plane polls, then the relay moves
    // what they sent.
    void pump(int rounds = 1) {
        for (int round = 0; round < rounds; ++round) {
            for (auto& player : players) {
                if (player->on_plane) {
                    player->session->poll();
                }
            }
            for (auto& player : players) {
                if (player->on_plane) {
                    forward(*player, player->tcp->take_sent(), &TransportScript::incoming, true);
                    forward(*player, player->udp->take_sent(), &TransportScript::incoming, false);
                }
            }
        }
    }

    void forward(Player& from, const std::vector<Bytes>& frames, std::vector<Bytes> TransportScript::*, bool reliable) {
        for (const Bytes& frame : frames) {
            DataPlaneEnvelope envelope;
            std::string error;
            if (!decode_envelope(frame, envelope, error) || envelope.message_kind != kMessageKindP2p) {
                continue;  // keepalives stop at the relay
            }
            for (auto& to : players) {
                const bool wanted = route_reaches(envelope, from.slot, to->slot);
                if (wanted && to->on_plane) {
                    std::lock_guard<std::mutex> lock((reliable ? to->tcp : to->udp)->mutex);
                    (reliable ? to->tcp : to->udp)->incoming.push_back(frame);
                }
            }
        }
    }

    // Every player heard every other exactly once as ready, and got exactly
    // one register from each, after hearing it was ready.
    void expect_everyone_registered() {
        for (auto& player : players) {
            std::map<int32_t, int> ready;
            std::map<int32_t, int> registers;
            for (const Event& event : player->seen) {
                if (event.kind == Kind::peer_ready) {
                    ++ready[event.peer];
                }
                if (event.kind == Kind::packet &&
                    std::string(event.packet.begin(), event.packet.end()).rfind("register", 0) == 0) {
                    EXPECT_EQ(ready[event.peer], 1)
                        << "player " << player->slot << " got data from " << event.peer << " before it was ready";
                    ++registers[event.peer];
                }
            }
            for (auto& other : players) {
                if (other->slot == player->slot) {
                    continue;
                }
                EXPECT_EQ(ready[other->slot], 1) << player->slot << " about " << other->slot;
                EXPECT_EQ(registers[other->slot], 1) << player->slot << " from " << other->slot;
            }
            if (player->slot != 1) {
                const auto first = std::find_if(player->seen.begin(), player->seen.end(),
                                                [](const Event& e) { return e.kind == Kind::peer_ready; });
                ASSERT_NE(first, player->seen.end());
                EXPECT_EQ(first->peer, 1) << "a joiner hears of the host first";
            }
        }
    }

    int64_t now = 1000000000;  // never advanced: no 5-second announcement helps
    bool send_from_connected = false;
    std::vector<std::unique_ptr<Player>> players;
};

struct JoinOrder {
    const char* name;
    int players;
    std::vector<std::vector<int32_t>> waves;  // who joins before each round
};

void PrintTo(const JoinOrder& value, std::ostream* out) { *out << value.name; }

class PresenceJoinOrderTest : public PresenceRoomTest, public ::testing::WithParamInterface<JoinOrder> {};

TEST_P(PresenceJoinOrderTest, EveryoneRegistersWithEveryoneWithinAFewRounds) {
    const JoinOrder& order = GetParam();
    make_room(order.players);
    for (const auto& wave : order.waves) {
        for (int32_t slot : wave) {
            join(slot);
        }
        pump();
    }
    // A few relay round trips, with the clock standing still.
    pump(6);
    expect_everyone_registered();
}

INSTANTIATE_TEST_SUITE_P(
    MultiplayerSession, PresenceJoinOrderTest,
    ::testing::Values(JoinOrder{"ThreeAtOnce", 3, {{1, 2, 3}}}, JoinOrder{"ThreeHostFirst", 3, {{1}, {2}, {3}}},
                      JoinOrder{"ThreeHostLast", 3, {{2, 3}, {}, {1}}},
                      JoinOrder{"EightAtOnce", 8, {{1, 2, 3, 4, 5, 6, 7, 8}}},
                      JoinOrder{"EightStaggered", 8, {{1}, {2}, {}, {3, 4}, {}, {}, {5}, {6, 7}, {8}}},
                      JoinOrder{"EightHostLast", 8, {{2, 3, 4}, {5, 6, 7, 8}, {}, {1}}},
                      JoinOrder{"EightHostInTheMiddle", 8, {{3, 5}, {2}, {1}, {4, 6, 7, 8}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PresenceRoomTest, ANewcomerLearnsTheNonceInOneRoundTripNotAtTheNextAnnouncement) {
    make_room(3);
    join(1);
    join(2);
    pump(4);
    join(3);
    pump(1);  // connects and asks the host
    EXPECT_EQ(at(3).session->session_nonce(), 0u);
    pump(1);  // the host answers
    pump(1);  // the newcomer reads the answer
    EXPECT_EQ(at(3).session->session_nonce(), at(1).session->session_nonce());
    EXPECT_TRUE(at(3).session->is_peer_ready(1));
}

TEST_F(PresenceRoomTest, PacketsSentFromTheConnectedHandlerArrive) {
    send_from_connected = true;
    make_room(3);
    join(2);
    join(3);
    pump();
    join(1);
    pump(6);
    for (auto& player : players) {
        std::vector<std::string> hellos;
        for (const Event& event : player->seen) {
            const std::string text(event.packet.begin(), event.packet.end());
            if (event.kind == Kind::packet && text.rfind("hello", 0) == 0) {
                hellos.push_back(text);
            }
        }
        std::sort(hellos.begin(), hellos.end());
        if (player->slot == 1) {
            EXPECT_EQ(hellos, (std::vector<std::string>{"hello from 2", "hello from 3"}));
        } else {
            EXPECT_EQ(hellos, (std::vector<std::string>{"hello from 1"}));
        }
    }
    EXPECT_EQ(at(2).session->held_send_counters().reliable_held, 1u);
    EXPECT_EQ(at(2).session->held_packet_count(), 0u);
}

// A player that reconnects says it is there again, and players that still
// count it as ready answer it all the same.
TEST_F(PresenceRoomTest, APlayerThatReconnectsHearsFromEveryoneAgain) {
    make_room(3);
    join(1);
    join(2);
    join(3);
    pump(6);
    at(3).session->close();
    at(3).on_plane = false;
    pump();
    join(3);
    pump(6);
    EXPECT_EQ(at(3).session->session_nonce(), at(1).session->session_nonce());
    EXPECT_TRUE(at(3).session->is_peer_ready(1));
    EXPECT_TRUE(at(3).session->is_peer_ready(2));
    EXPECT_TRUE(at(2).session->is_peer_ready(3));
}

// A newcomer says it is there to a player whose reliable queue happens to
// be full (the host, or another player). That player stays in the room; it
// owes the newcomer an answer, which leaves once the queue drains, and only
// then are the two ready for each other.
class PresenceFullQueueTest : public PresenceRoomTest, public ::testing::WithParamInterface<int32_t> {
protected:
    void set_queue_full(Player& player, bool full) {
        std::lock_guard<std::mutex> lock(player.tcp->mutex);
        player.tcp->send_status = full ? SendStatus::queue_full : SendStatus::ok;
        player.tcp->send_error = full ? "TCP transport send queue is full" : "";
    }
};

TEST_P(PresenceFullQueueTest, APlayerWithAFullQueueStaysAndTheNewcomerIsReadyOnceItDrains) {
    const int32_t busy = GetParam();
    make_room(3);
    join(1);
    join(2);
    pump(4);
    ASSERT_TRUE(at(2).session->is_peer_ready(1));

    set_queue_full(at(busy), true);
    join(3);
    pump(6);
    EXPECT_EQ(at(busy).session->connection_status(), 2) << at(busy).session->last_error();
    EXPECT_FALSE(at(busy).session->is_peer_ready(3));
    EXPECT_FALSE(at(3).session->is_peer_ready(busy));

    set_queue_full(at(busy), false);
    pump(6);
    for (auto& player : players) {
        EXPECT_EQ(player->session->connection_status(), 2) << player->slot;
    }
    expect_everyone_registered();
}

INSTANTIATE_TEST_SUITE_P(MultiplayerSession, PresenceFullQueueTest, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "Host" : "Player"; });

TEST_F(PresenceRoomTest, HeldPacketsAreBoundedAndUnreliableOnesAreDroppedAndCounted) {
    make_room(2);
    join(2);
    pump();
    MultiplayerSession& joiner = *at(2).session;
    ASSERT_EQ(joiner.connection_status(), 2);
    EXPECT_EQ(joiner.send_packet(1, {1}, 0), SendPacketResult::ok);
    EXPECT_EQ(joiner.send_packet(1, {1}, 1), SendPacketResult::ok);
    EXPECT_EQ(joiner.held_send_counters().unreliable_dropped, 2u);
    EXPECT_EQ(joiner.send_packet(5, {1}, 2), SendPacketResult::invalid_parameter) << "checked at once";
    EXPECT_EQ(joiner.send_packet(-1, {1}, 2), SendPacketResult::invalid_parameter) << "a mask of nobody";
    for (size_t i = 0; i < kMaxHeldPackets; ++i) {
        ASSERT_EQ(joiner.send_packet(1, {static_cast<uint8_t>(i)}, 2), SendPacketResult::ok);
    }
    EXPECT_EQ(joiner.send_packet(1, {0}, 2), SendPacketResult::queue_full);
    EXPECT_EQ(joiner.held_send_counters().reliable_refused, 1u);
    EXPECT_TRUE(at(2).tcp->sent.empty() || std::none_of(at(2).tcp->sent.begin(), at(2).tcp->sent.end(),
                                                        [](const Bytes& frame) {
                                                            return open_frame(frame).has_peer_packet &&
                                                                   open_frame(frame).header.kind == kPeerPacketData;
                                                        }))
        << "nothing leaves with nonce 0";

    join(1);
    pump(4);
    size_t arrived = 0;
    for (const Event& event : at(1).seen) {
        arrived += event.kind == Kind::packet && event.peer == 2 ? 1 : 0;
    }
    EXPECT_EQ(arrived, kMaxHeldPackets + 1) << "every held packet and the register";
    EXPECT_EQ(joiner.held_packet_count(), 0u);
}

}  // namespace
}  // namespace zeq::network::testing
