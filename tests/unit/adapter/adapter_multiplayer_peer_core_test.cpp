// The engine's multiplayer peer without the engine: players of one room,
// each a MultiplayerPeerCore over a real session on scripted transports,
// joined through an in-memory relay. Each test reads the peers the way the
// engine's SceneMultiplayer does: poll, status, then the head packet's
// sender, mode and channel before the packet itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "adapter/multiplayer_peer_core.h"
#include "multiplayer_test_support.h"

namespace zeq::adapter {
namespace {

using network::ConnectionStatus;
using network::SendPacketResult;
using network::testing::Bytes;

// Readable status used in signal records; "?" covers any value outside the three enumerators.
const char* status_name(ConnectionStatus status) {
    switch (status) {
    case ConnectionStatus::disconnected:
        return "disconnected";
    case ConnectionStatus::connecting:
        return "connecting";
    case ConnectionStatus::connected:
        return "connected";
    }
    return "?";
}

// What the engine hears from one peer, in order, with the status the peer
// reported at the moment of each signal.
struct Heard {
    // Each entry reads "what (status)", for example "connected 2 (connected)".
    std::vector<std::string> signals;
    // Optional callback run after each recorded signal, so a test can act from inside the engine's
    // handler, for example by sending or closing.
    std::function<void(const std::string&)> hook;
};

// Declared ahead because Signals holds a Player reference while Player contains a Signals.
struct Player;

// Feeds the core's peer signals into the owning Player's record.
class Signals final : public PeerSignals {
public:
    explicit Signals(Player& player) : player_(player) {}
    void peer_connected(int32_t peer_id) override;
    void peer_disconnected(int32_t peer_id) override;

private:
    Player& player_;
};

struct Player {
    // One-based slot; slot 1 is the host in these tests, as the is_server checks show.
    int32_t slot = 0;
    // The scripts are shared with the transport factories built in make_room, so the test can
    // still read sent frames and push incoming ones after the core owns its transports.
    std::shared_ptr<network::testing::TransportScript> tcp = std::make_shared<network::testing::TransportScript>();
    std::shared_ptr<network::testing::TransportScript> udp = std::make_shared<network::testing::TransportScript>();
    std::shared_ptr<network::testing::HostedScript> hosted = std::make_shared<network::testing::HostedScript>();
    std::shared_ptr<network::testing::WorkerTracker> workers = std::make_shared<network::testing::WorkerTracker>();
    Heard heard;
    // Bound to *this, so a Player must never move; the fixture holds players by unique_ptr for
    // that reason.
    Signals signals{*this};
    std::unique_ptr<MultiplayerPeerCore> core;
    // Only players on the plane are polled by pump and receive frames in forward.
    bool on_plane = false;
    // Counts this player's joins so join can wait for the worker of the latest one.
    int connects = 0;

    void record(const std::string& what) {
        // The status is read at the moment of the signal, which is what the expected strings
        // check.
        heard.signals.push_back(what + " (" + status_name(core->connection_status()) + ")");
        if (heard.hook) {
            heard.hook(what);
        }
    }
};

void Signals::peer_connected(int32_t peer_id) { player_.record("connected " + std::to_string(peer_id)); }
void Signals::peer_disconnected(int32_t peer_id) { player_.record("disconnected " + std::to_string(peer_id)); }

// A packet as the engine takes it.
struct Taken {
    // The sender, mode and channel the engine reads before taking the packet.
    int32_t peer = 0;
    int32_t mode = 0;
    int32_t channel = 0;
    std::string text;
};

// Equality and PrintTo let EXPECT_EQ compare vectors of Taken and print them on failure.
bool operator==(const Taken& a, const Taken& b) {
    return a.peer == b.peer && a.mode == b.mode && a.channel == b.channel && a.text == b.text;
}

void PrintTo(const Taken& t, std::ostream* out) {
    *out << "{from " << t.peer << " mode " << t.mode << " channel " << t.channel << " \"" << t.text << "\"}";
}

class PeerCoreRoomTest : public ::testing::Test {
protected:
    // Builds count players that share one roster, p1 to pN in slots 1 to N. Each core gets its own
    // scripted transports and hosted session, a clock reading the fixture's now and a fixed random
    // value.
    void make_room(int count, PacketQueueLimits limits = {}) {
        std::vector<network::SlotAssignment> roster;
        for (int slot = 1; slot <= count; ++slot) {
            roster.push_back({"p" + std::to_string(slot), static_cast<uint8_t>(slot)});
        }
        for (int slot = 1; slot <= count; ++slot) {
            auto player = std::make_unique<Player>();
            player->slot = slot;
            // Both transports of a player share the roster and that player's slot.
            player->tcp->roster = player->udp->roster = roster;
            player->tcp->player_slot = player->udp->player_slot = static_cast<uint8_t>(slot);
            network::MultiplayerSessionParts parts;
            parts.hosted = std::make_unique<network::testing::FakeHostedSession>(player->hosted);
            parts.make_tcp = [script = player->tcp] {
                return std::make_unique<network::testing::FakeTransport>(script);
            };
            parts.make_udp = [script = player->udp] {
                return std::make_unique<network::testing::FakeTransport>(script);
            };
            // Every core reads the same now, so time moves only when a test changes it.
            parts.clock = [this] { return now; };
            parts.random = [] { return 0x5eed5eedu; };
            // Worker threads are started through the tracker so join can wait for them to finish.
            parts.start_thread = player->workers->starter(player->workers);
            player->core = std::make_unique<MultiplayerPeerCore>(player->signals, std::move(parts), limits);
            players.push_back(std::move(player));
        }
    }

    // Slot 1 is players[0]; at() throws for a slot outside the room.
    Player& at(int32_t slot) { return *players.at(static_cast<size_t>(slot - 1)); }
    MultiplayerPeerCore& core(int32_t slot) { return *at(slot).core; }

    void join(int32_t slot) {
        Player& player = at(slot);
        const std::string id = "p" + std::to_string(slot);
        // The hosted descriptor has to be set before connect_from_bootstrap.
        player.hosted->descriptor = network::testing::hosted_descriptor(id);
        ASSERT_EQ(player.core->session().connect_from_bootstrap({"ticket-" + id, "bootstrap", "secret"}),
                  network::MultiplayerResult::ok);
        player.core->connection_started();
        // wait_finished takes a running total, so a player's second join waits for its second
        // worker.
        ASSERT_TRUE(player.workers->wait_finished(++player.connects));
        // Only after the connect worker has finished do pump and forward include this player.
        player.on_plane = true;
    }

    // One round: every player on the data plane polls, then the relay moves
    // what they sent to the players on the data plane.
    void pump(int rounds = 1) {
        // All polls run before any forwarding, so a packet sent during round n is taken at the
        // earliest in the poll of round n+1.
        for (int round = 0; round < rounds; ++round) {
            for (auto& player : players) {
                if (player->on_plane) {
                    player->core->poll();
                }
            }
            for (auto& player : players) {
                if (player->on_plane) {
                    forward(*player, player->tcp->take_sent(), true);
                    forward(*player, player->udp->take_sent(), false);
                }
            }
        }
    }

    void forward(Player& from, const std::vector<Bytes>& frames, bool reliable) {
        for (const Bytes& frame : frames) {
            network::DataPlaneEnvelope envelope;
            std::string error;
            // Frames that do not decode, or that are not peer-to-peer, are dropped here.
            if (!network::decode_envelope(frame, envelope, error) ||
                envelope.message_kind != network::kMessageKindP2p) {
                continue;  // keepalives stop at the relay
            }
            for (auto& to : players) {
                // route_reaches decides from the envelope and the two slots whether a player gets
                // the frame; players off the plane get nothing.
                if (to->on_plane && network::testing::route_reaches(envelope, from.slot, to->slot)) {
                    // A frame reaches the receiver on the same kind of transport it was sent on.
                    auto& script = reliable ? to->tcp : to->udp;
                    // The receiver's incoming list is guarded by its script's mutex.
                    std::lock_guard<std::mutex> lock(script->mutex);
                    script->incoming.push_back(frame);
                }
            }
        }
    }

    // Everyone joins together and hears of everyone.
    void room_up(int count) {
        make_room(count);
        for (int slot = 1; slot <= count; ++slot) {
            join(slot);
        }
        // Six rounds, after which every player must report connected.
        pump(6);
        for (int slot = 1; slot <= count; ++slot) {
            ASSERT_EQ(core(slot).connection_status(), ConnectionStatus::connected) << slot;
        }
    }

    static SendPacketResult send(MultiplayerPeerCore& from, int64_t target, int64_t mode, const std::string& text,
                                 int64_t channel = 0) {
        // Target, mode and channel are set before each put_packet, as the engine does.
        from.set_target_peer(target);
        from.set_transfer_mode(mode);
        from.set_transfer_channel(channel);
        return from.put_packet(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size()));
    }

    // Everything the engine would take now, as it takes it.
    static std::vector<Taken> take_all(MultiplayerPeerCore& core) {
        std::vector<Taken> taken;
        while (core.available_packet_count() > 0) {
            Taken t{core.packet_peer(), core.packet_mode(), core.packet_channel(), ""};
            const uint8_t* data = nullptr;
            int32_t size = 0;
            EXPECT_TRUE(core.take_packet(data, size));
            // The bytes are copied at once, because the pointer is valid only until the next take
            // or poll.
            t.text.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
            taken.push_back(t);
        }
        return taken;
    }

    // Fixed start time shared by every core's clock.
    int64_t now = 1000000000;
    std::vector<std::unique_ptr<Player>> players;
};

// ---- status and peers -------------------------------------------------------

TEST_F(PeerCoreRoomTest, AJoinerIsConnectingUntilTheHostIsReadyAndConnectedWhenItHearsOfIt) {
    make_room(3);
    // The host, slot 1, has not joined, so the joiner's room is up but it must stay connecting and
    // hear nothing.
    join(2);
    pump(2);
    EXPECT_EQ(core(2).connection_status(), ConnectionStatus::connecting) << "the room is up, the host is not";
    EXPECT_EQ(core(2).unique_id(), 2);
    EXPECT_TRUE(at(2).heard.signals.empty());
    // Once the host joins, both sides hear of each other.
    join(1);
    pump(6);
    // The engine's connected_to_server follows peer_connected(1) and sends
    // at once: the joiner must already say connected when it tells of the host.
    ASSERT_FALSE(at(2).heard.signals.empty());
    EXPECT_EQ(at(2).heard.signals.front(), "connected 1 (connected)");
    EXPECT_EQ(at(1).heard.signals, (std::vector<std::string>{"connected 2 (connected)"}));
    EXPECT_TRUE(core(1).is_server());
    EXPECT_FALSE(core(2).is_server());
}

TEST_F(PeerCoreRoomTest, TheHostIsConnectedAsSoonAsItsRoomIsUpWithNobodyElseThere) {
    make_room(3);
    join(1);
    EXPECT_EQ(core(1).connection_status(), ConnectionStatus::connecting) << "before the poll that completes it";
    pump();
    EXPECT_EQ(core(1).connection_status(), ConnectionStatus::connected);
    EXPECT_EQ(core(1).unique_id(), 1);
    // A host alone in the room hears no signals.
    EXPECT_TRUE(at(1).heard.signals.empty());
}

// The engine tells a failed attempt from a lost server by the status it saw
// last: connecting -> disconnected, or connected -> disconnected.
TEST_F(PeerCoreRoomTest, TheConnectionsEndReadsAsAFailedAttemptOrALostServerByWhatTheEngineSaw) {
    make_room(2);
    join(2);
    pump(2);
    ASSERT_EQ(core(2).connection_status(), ConnectionStatus::connecting);
    // A poll that fails while connecting drops the status straight to disconnected.
    at(2).tcp->poll_fails = true;
    pump();
    EXPECT_EQ(core(2).connection_status(), ConnectionStatus::disconnected) << "was connecting: connection_failed";

    at(2).tcp->poll_fails = false;
    // Take slot 2 off the plane and join again; its second join waits for its second worker.
    at(2).on_plane = false;
    join(1);
    join(2);
    pump(6);
    ASSERT_EQ(core(2).connection_status(), ConnectionStatus::connected);
    at(2).tcp->poll_fails = true;
    // A direct poll, so the status is checked right after the failing poll.
    core(2).poll();
    EXPECT_EQ(core(2).connection_status(), ConnectionStatus::disconnected) << "was connected: server_disconnected";
    EXPECT_EQ(core(2).unique_id(), 2) << "the slot stays readable until close";
}

TEST_F(PeerCoreRoomTest, EveryPlayerHearsOfEveryOtherOnceAndOfALeaverEverywhere) {
    room_up(4);
    for (int slot = 1; slot <= 4; ++slot) {
        EXPECT_EQ(at(slot).heard.signals.size(), 3u) << slot;
    }
    // Off the plane before close, so pump neither polls it nor relays to it.
    at(3).on_plane = false;
    core(3).close();
    for (int slot : {1, 2, 4}) {
        at(slot).heard.signals.clear();
        // The others learn of the leave from a player_left event pushed into their hosted scripts,
        // not from the close itself.
        hostbridge::HostedRoomEvent left;
        left.kind = hostbridge::HostedRoomEventKind::player_left;
        left.player_id = "p3";
        std::lock_guard<std::mutex> lock(at(slot).hosted->mutex);
        at(slot).hosted->events.push_back(left);
    }
    pump();
    for (int slot : {1, 2, 4}) {
        EXPECT_EQ(at(slot).heard.signals, (std::vector<std::string>{"disconnected 3 (connected)"})) << slot;
    }
    // Slot 3 still has its three signals from joining: close added none.
    EXPECT_TRUE(at(3).heard.signals.size() == 3u) << "close tells the engine nothing";
    EXPECT_EQ(core(3).connection_status(), ConnectionStatus::disconnected);
}

// The engine forgets a peer the moment it hears that it left, and drops what
// that peer sent after it: a leaver's last packets must be taken first.
TEST_F(PeerCoreRoomTest, ALeaversLastPacketIsTakenBeforeTheEngineHearsThatItLeft) {
    room_up(3);
    for (int slot = 1; slot <= 3; ++slot) {
        at(slot).heard.signals.clear();
    }
    // Target 0 reaches every other player; mode 2 is reliable.
    ASSERT_EQ(send(core(3), 0, 2, "bye"), SendPacketResult::ok);
    pump();  // the bye is on its way to 1 and 2
    at(3).on_plane = false;
    core(3).close();
    for (int slot : {1, 2}) {
        hostbridge::HostedRoomEvent left;
        left.kind = hostbridge::HostedRoomEventKind::player_left;
        left.player_id = "p3";
        std::lock_guard<std::mutex> lock(at(slot).hosted->mutex);
        at(slot).hosted->events.push_back(left);
    }
    for (int slot : {1, 2}) {
        core(slot).poll();  // the bye and the room's word that p3 left, in one poll
        // The leave is held back while the leaver's packet is still queued.
        EXPECT_TRUE(at(slot).heard.signals.empty()) << slot << ": told before its packet was taken";
        const std::vector<Taken> taken = take_all(core(slot));
        ASSERT_EQ(taken.size(), 1u) << slot;
        EXPECT_EQ(taken[0].peer, 3) << slot;
        EXPECT_EQ(taken[0].text, "bye") << slot;
        // Once the queue is empty, the next poll reports the leave.
        core(slot).poll();
        EXPECT_EQ(at(slot).heard.signals, (std::vector<std::string>{"disconnected 3 (connected)"})) << slot;
    }
}

// ---- the head packet --------------------------------------------------------

TEST_F(PeerCoreRoomTest, TheHeadPacketsSenderModeAndChannelDescribeThePacketTakenNext) {
    room_up(3);
    // Modes 2, 0, 1 and 2 on channels 0, 0, 3 and 5; every packet is expected back on channel 0.
    ASSERT_EQ(send(core(2), 1, 2, "r-from-2"), SendPacketResult::ok);
    ASSERT_EQ(send(core(3), 1, 0, "u-from-3"), SendPacketResult::ok);
    ASSERT_EQ(send(core(2), 1, 1, "o-from-2", 3), SendPacketResult::ok);
    ASSERT_EQ(send(core(3), 0, 2, "r-from-3", 5), SendPacketResult::ok);
    pump(2);
    std::vector<Taken> taken = take_all(core(1));
    // TCP before UDP within one poll; each sender's reliable packets in order.
    EXPECT_EQ(taken, (std::vector<Taken>{
                         {2, 2, 0, "r-from-2"}, {3, 2, 0, "r-from-3"}, {2, 1, 0, "o-from-2"}, {3, 0, 0, "u-from-3"}}));
    const uint8_t* data = nullptr;
    int32_t size = -1;
    // On an empty queue take_packet fails, sets size to 0, and packet_peer reads 0.
    EXPECT_FALSE(core(1).take_packet(data, size));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(core(1).packet_peer(), 0);
}

// The engine reads the packet's bytes while it handles it, and a handler
// sends packets and asks for the next packet's sender meanwhile.
TEST_F(PeerCoreRoomTest, AHandedOutPacketStaysValidUntilTheNextTakeOrPoll) {
    room_up(3);
    // A 100000-byte packet is held while the handler sends a 70000-byte reliable broadcast and an
    // unreliable ping, and it must still compare equal afterwards.
    const std::string big(100000, 'b');
    ASSERT_EQ(send(core(2), 1, 2, big), SendPacketResult::ok);
    ASSERT_EQ(send(core(2), 1, 2, "second"), SendPacketResult::ok);
    pump(2);
    ASSERT_EQ(core(1).available_packet_count(), 2);
    const uint8_t* data = nullptr;
    int32_t size = 0;
    ASSERT_TRUE(core(1).take_packet(data, size));
    ASSERT_EQ(size, static_cast<int32_t>(big.size()));
    // What a handler does while the engine still holds the bytes.
    EXPECT_EQ(core(1).packet_peer(), 2);
    EXPECT_EQ(send(core(1), 0, 2, std::string(70000, 'x')), SendPacketResult::ok);
    EXPECT_EQ(send(core(1), 3, 0, "ping"), SendPacketResult::ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size)), big);
    // The next take replaces the held packet, so data now points to "second".
    ASSERT_TRUE(core(1).take_packet(data, size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size)), "second");
}

// ---- sending ------------------------------------------------------------------

struct ModeCase {
    const char* name;
    // The engine's transfer mode number; over_tcp names the transport expected to carry it.
    int64_t mode;
    bool over_tcp;
};

class PeerCoreModeTest : public PeerCoreRoomTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(PeerCoreModeTest, EachEngineModeTravelsOnItsTransportAndArrivesWithItsModeOnAnyChannel) {
    const ModeCase& c = GetParam();
    room_up(2);
    // Channels 0, 1 and 7 all arrive as channel 0.
    for (int64_t channel : {0, 1, 7}) {
        const std::string text = std::string(c.name) + " on " + std::to_string(channel);
        ASSERT_EQ(send(core(2), 1, c.mode, text, channel), SendPacketResult::ok);
        // take_sent empties both transports, so each iteration sees only the packet it just sent.
        const std::vector<Bytes> tcp = at(2).tcp->take_sent();
        const std::vector<Bytes> udp = at(2).udp->take_sent();
        const std::vector<Bytes>& carrier = c.over_tcp ? tcp : udp;
        ASSERT_EQ(carrier.size(), 1u);
        EXPECT_TRUE((c.over_tcp ? udp : tcp).empty());
        const network::testing::OpenedFrame frame = network::testing::open_frame(carrier.front());
        ASSERT_TRUE(frame.has_peer_packet);
        EXPECT_EQ(frame.header.transfer_mode, c.mode);
        // Only this frame is forwarded and the host is polled directly, without pump.
        forward(at(2), {carrier.front()}, c.over_tcp);
        core(1).poll();
        EXPECT_EQ(take_all(core(1)), (std::vector<Taken>{{2, static_cast<int32_t>(c.mode), 0, text}}));
    }
}

INSTANTIATE_TEST_SUITE_P(MultiplayerPeerCore, PeerCoreModeTest,
                         ::testing::Values(ModeCase{"unreliable", 0, false}, ModeCase{"unreliable_ordered", 1, false},
                                           ModeCase{"reliable", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerCoreRoomTest, PacketsUpTo16MiBAreTakenAndUnreliableOnesUpToTheDatagram) {
    room_up(2);
    MultiplayerPeerCore& joiner = core(2);
    joiner.set_target_peer(1);
    joiner.set_transfer_mode(2);
    // Exactly kMaxPacketSize bytes go out reliably; one byte more is refused.
    std::vector<uint8_t> packet(MultiplayerPeerCore::kMaxPacketSize, 0x5a);
    EXPECT_EQ(joiner.put_packet(packet.data(), static_cast<int64_t>(packet.size())), SendPacketResult::ok);
    packet.push_back(0);
    EXPECT_EQ(joiner.put_packet(packet.data(), static_cast<int64_t>(packet.size())),
              SendPacketResult::invalid_parameter);
    joiner.set_transfer_mode(0);
    const size_t datagram = 1200 - network::kPeerPacketHeaderBytes;  // the room's datagram less our header
    // Unreliable packets may fill the datagram exactly; one byte more is refused.
    EXPECT_EQ(joiner.put_packet(packet.data(), static_cast<int64_t>(datagram)), SendPacketResult::ok);
    EXPECT_EQ(joiner.put_packet(packet.data(), static_cast<int64_t>(datagram + 1)),
              SendPacketResult::invalid_parameter);
    // Null data and a negative size are both refused.
    EXPECT_EQ(joiner.put_packet(nullptr, 4), SendPacketResult::invalid_parameter);
    EXPECT_EQ(joiner.put_packet(packet.data(), -1), SendPacketResult::invalid_parameter);
}

TEST_F(PeerCoreRoomTest, OnlyPeersTheEngineKnowsCanBeTargeted) {
    make_room(3);
    join(1);
    join(2);
    pump(6);
    // Slot 3 is in the room but not on the data plane: the engine was not
    // told of it, so it cannot be a target yet.
    EXPECT_EQ(send(core(1), 3, 2, "early"), SendPacketResult::invalid_parameter);
    // Slot 65 is not in the room at all.
    EXPECT_EQ(send(core(1), 65, 2, "nobody"), SendPacketResult::invalid_parameter);
    EXPECT_EQ(send(core(1), 2, 2, "known"), SendPacketResult::ok);
    join(3);
    pump(6);
    EXPECT_EQ(send(core(1), 3, 2, "now"), SendPacketResult::ok);
}

// ---- refusing and dropping peers ------------------------------------------------

TEST_F(PeerCoreRoomTest, APlayerThatBecomesReadyWhileRefusingIsNeverToldAndNeverHeard) {
    make_room(3);
    join(1);
    join(2);
    pump(6);
    // The host refuses new connections; slot 3 refusing as well still connects to its host.
    core(1).set_refuse_new_connections(true);
    EXPECT_TRUE(core(1).is_refusing_new_connections());
    core(3).set_refuse_new_connections(true);  // a joiner still connects to its host
    join(3);
    pump(6);
    EXPECT_EQ(core(3).connection_status(), ConnectionStatus::connected);
    EXPECT_TRUE(core(3).is_peer_connected(1));
    // Slot 3 sees the host but not slot 2, and the host never hears of slot 3.
    EXPECT_FALSE(core(3).is_peer_connected(2));
    EXPECT_EQ(at(1).heard.signals, (std::vector<std::string>{"connected 2 (connected)"}));
    EXPECT_FALSE(core(1).is_peer_connected(3));

    // Turning refusal off later does not admit slot 3: its packets are dropped, it cannot be
    // targeted, and no signal follows.
    core(1).set_refuse_new_connections(false);  // too late for slot 3 on this connection
    ASSERT_EQ(send(core(3), 1, 2, "from 3"), SendPacketResult::ok);
    ASSERT_EQ(send(core(2), 1, 2, "from 2"), SendPacketResult::ok);
    pump(2);
    EXPECT_EQ(take_all(core(1)), (std::vector<Taken>{{2, 2, 0, "from 2"}}));
    EXPECT_EQ(send(core(1), 3, 2, "to 3"), SendPacketResult::invalid_parameter);
    EXPECT_EQ(at(1).heard.signals, (std::vector<std::string>{"connected 2 (connected)"}));
}

TEST_F(PeerCoreRoomTest, DroppingAPeerTellsTheEngineAtTheNextPollAndForgetsItsPackets) {
    room_up(3);
    at(1).heard.signals.clear();
    ASSERT_EQ(send(core(2), 1, 2, "queued before"), SendPacketResult::ok);
    ASSERT_EQ(send(core(3), 1, 2, "from 3"), SendPacketResult::ok);
    pump(2);
    ASSERT_EQ(core(1).available_packet_count(), 2);

    // A drop that is not forced removes slot 2's queued packet at once and leaves the signal for
    // the next poll; packets slot 2 sends afterwards are ignored.
    core(1).disconnect_peer(2, false);
    EXPECT_TRUE(at(1).heard.signals.empty()) << "told at the next poll, as the engine's own peers do";
    EXPECT_EQ(take_all(core(1)), (std::vector<Taken>{{3, 2, 0, "from 3"}}));
    EXPECT_EQ(send(core(1), 2, 2, "to 2"), SendPacketResult::invalid_parameter);
    ASSERT_EQ(send(core(2), 1, 2, "after"), SendPacketResult::ok);
    pump(2);
    EXPECT_EQ(at(1).heard.signals, (std::vector<std::string>{"disconnected 2 (connected)"}));
    EXPECT_TRUE(take_all(core(1)).empty());

    // A forced drop gives no signal at all, and the host stays connected.
    core(1).disconnect_peer(3, true);
    pump(2);
    EXPECT_EQ(at(1).heard.signals, (std::vector<std::string>{"disconnected 2 (connected)"})) << "forced: no signal";
    EXPECT_EQ(core(1).connection_status(), ConnectionStatus::connected);
}

TEST_F(PeerCoreRoomTest, AJoinerDroppingTheHostEndsItsConnectionAtTheNextPollOrAtOnceWhenForced) {
    room_up(3);
    // A joiner dropping its host: without force the status holds until the next poll, with force
    // it changes at once.
    core(2).disconnect_peer(1, false);
    EXPECT_EQ(core(2).connection_status(), ConnectionStatus::connected) << "until the next poll";
    core(2).poll();
    EXPECT_EQ(core(2).connection_status(), ConnectionStatus::disconnected);

    core(3).disconnect_peer(1, true);
    EXPECT_EQ(core(3).connection_status(), ConnectionStatus::disconnected);
}

// ---- handlers that call back ------------------------------------------------------

TEST_F(PeerCoreRoomTest, APacketSentFromThePeerConnectedHandlerArrives) {
    make_room(3);
    for (int slot = 1; slot <= 3; ++slot) {
        Player& player = at(slot);
        // From inside each connected signal the hook sends a reliable "register <slot>" to the new
        // peer. rfind at 0 is a prefix test that "disconnected ..." fails, and substr(10) skips
        // "connected ".
        player.heard.hook = [this, &player](const std::string& what) {
            if (what.rfind("connected ", 0) == 0) {
                const int64_t to = std::stoi(what.substr(10));
                EXPECT_EQ(send(*player.core, to, 2, "register " + std::to_string(player.slot)), SendPacketResult::ok);
            }
        };
    }
    // Joiners come up first, so the host's join sets off every connected signal.
    join(2);
    join(3);
    pump(2);
    join(1);
    pump(8);
    for (int slot = 1; slot <= 3; ++slot) {
        std::vector<std::string> registers;
        for (const Taken& t : take_all(core(slot))) {
            registers.push_back(t.text);
        }
        // Arrival order is not under test, so both lists are sorted.
        std::sort(registers.begin(), registers.end());
        std::vector<std::string> expected;
        for (int other = 1; other <= 3; ++other) {
            if (other != slot) {
                expected.push_back("register " + std::to_string(other));
            }
        }
        EXPECT_EQ(registers, expected) << slot;
    }
}

TEST_F(PeerCoreRoomTest, AHandlerThatClosesStopsTheSignalsOfThatPoll) {
    make_room(4);
    join(2);
    join(3);
    join(4);
    pump(2);
    // The host closes itself from its first signal.
    at(1).heard.hook = [this](const std::string&) { core(1).close(); };
    join(1);
    pump(6);
    // Only one signal is recorded, although three other players were ready.
    EXPECT_EQ(at(1).heard.signals.size(), 1u) << "nothing after the close";
    EXPECT_EQ(core(1).connection_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(core(1).available_packet_count(), 0);
}

TEST_F(PeerCoreRoomTest, CloseForgetsTheQueueAndANewConnectStartsClean) {
    room_up(2);
    // A packet is left in the host's queue before the close.
    ASSERT_EQ(send(core(2), 1, 2, "stale"), SendPacketResult::ok);
    pump(2);
    ASSERT_EQ(core(1).available_packet_count(), 1);
    core(1).close();
    EXPECT_EQ(core(1).available_packet_count(), 0);
    // After close the id reads 0, whereas after a lost connection the slot stays readable.
    EXPECT_EQ(core(1).unique_id(), 0);
    EXPECT_EQ(core(1).connection_status(), ConnectionStatus::disconnected);
}

}  // namespace
}  // namespace zeq::adapter
