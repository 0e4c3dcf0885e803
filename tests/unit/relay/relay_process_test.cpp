// The real zeq-relay program, with the library's own TCP and UDP transports
// as its players.
//
// Whether something was NOT delivered is decided with markers, never with
// waiting: the relay handles each player's frames in order and queues them
// per recipient in order, so once every player has sent a marker to all
// others and every marker has arrived, anything sent before has arrived too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/data_plane_envelope.h"
#include "network/tcp_transport.h"
#include "network/udp_transport.h"
#include "relay_process_support.h"
#include "relay_token/relay_token.h"

namespace zeq::relay::testing {
namespace {

namespace net = zeq::network;
using Frames = std::vector<std::vector<uint8_t>>;
using Clock = std::chrono::steady_clock;

// One bound, in milliseconds, for every wait in these tests: starting and stopping the relay,
// polling until a condition holds, log searches and command runs.
constexpr int kDeadlineMs = 10000;
// Both the relay and the token minting use this secret, and TearDown checks that it never appears
// in the relay's log.
const std::string kSecret = "process-test-secret-0123456789abcdef";

// Which of a player's two transports a step uses.
enum class Channel { tcp, udp };

// Wall-clock milliseconds since the epoch, the scale token expiry is written in. A steady clock
// would not fit, because expiry is an absolute time.
uint64_t unix_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Encodes a peer-to-peer envelope from the given slot. The cases below use target only with the
// direct route and mask only with the target-mask route. If encoding fails, the failure is
// recorded and the bytes are still returned.
std::vector<uint8_t> envelope(uint8_t source, uint8_t route, const std::string& text, uint8_t target = 0,
                              uint64_t mask = 0) {
    net::DataPlaneEnvelope record;
    record.message_kind = net::kMessageKindP2p;
    record.p2p_metadata = net::kP2pMetadataKtpv;
    record.route_kind = route;
    record.source_slot = source;
    record.target_slot = target;
    record.target_mask = mask;
    record.payload.assign(text.begin(), text.end());
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(net::encode_envelope(record, bytes, error)) << error;
    return bytes;
}

// A keepalive envelope carrying the sender's slot. The forged-frame test expects the relay to
// forward it to nobody, even when the slot is the sender's own.
std::vector<uint8_t> keepalive(uint8_t source) {
    net::DataPlaneEnvelope record;
    record.flags = net::kEnvelopeFlagKeepalive;
    record.message_kind = net::kMessageKindKeepalive;
    record.route_kind = net::kRouteRoomHost;
    record.source_slot = source;
    const std::string text = R"({"transport":"tcp"})";
    record.payload.assign(text.begin(), text.end());
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(net::encode_envelope(record, bytes, error)) << error;
    return bytes;
}

// One player: both transports and everything they have received.
struct Player {
    // Player id as it appears on the roster and in the relay's log lines.
    std::string id;
    // Slot from the roster, used as the envelope source slot for this player's frames.
    uint8_t slot = 0;
    net::TcpTransport tcp;
    net::UdpTransport udp;
    Frames tcp_in;
    Frames udp_in;
    std::string tcp_error;
    std::string udp_error;

    // The cast gives both branches of the conditional one common type, the NetworkTransport base.
    net::NetworkTransport& transport(Channel channel) {
        return channel == Channel::tcp ? static_cast<net::NetworkTransport&>(tcp) : udp;
    }
    Frames& inbox(Channel channel) { return channel == Channel::tcp ? tcp_in : udp_in; }

    // Only connected transports are polled. A false poll must come with an error text. After a
    // failure the state is no longer connected, so later pumps skip that transport.
    void pump() {
        if (tcp.state() == net::TransportState::connected && !tcp.poll(tcp_in, tcp_error)) {
            EXPECT_FALSE(tcp_error.empty());
        }
        if (udp.state() == net::TransportState::connected && !udp.poll(udp_in, udp_error)) {
            EXPECT_FALSE(udp_error.empty());
        }
    }

    // An ASSERT here returns only from send, not from the test. Callers therefore check HasFailure
    // before going on.
    void send(Channel channel, const std::vector<uint8_t>& bytes) {
        std::string error;
        ASSERT_EQ(transport(channel).send(bytes, error), net::SendStatus::ok) << id << ": " << error;
    }

    // Counts byte-equal copies, so settle can tell one delivery from a duplicate.
    size_t count(Channel channel, const std::vector<uint8_t>& bytes) {
        const Frames& in = inbox(channel);
        return static_cast<size_t>(std::count(in.begin(), in.end(), bytes));
    }
};

class RelayProcessTest : public ::testing::Test {
protected:
    // Stops a relay that is still running, which the failure text calls a SIGINT, and expects exit
    // code 0. It then checks the log for the secret and for the tail of each minted token, whether
    // or not the test passed.
    void TearDown() override {
        if (relay_.running()) {
            int exit_code = -1;
            EXPECT_TRUE(relay_.stop(kDeadlineMs, exit_code)) << "no exit after SIGINT";
            EXPECT_EQ(exit_code, 0) << "log:\n" << relay_.log();
        }
        // Neither the secret nor any token (its signature part) is ever logged.
        const std::string log = relay_.log();
        EXPECT_EQ(log.find(kSecret), std::string::npos);
        for (const std::string& token : tokens_) {
            // The text from the last '.' to the end is what is searched for. This is the signature
            // part, per the comment above.
            EXPECT_EQ(log.find(token.substr(token.rfind('.'))), std::string::npos) << log;
        }
    }

    // extra is added to the relay's command line, for example a smaller queue or a shorter
    // handshake timeout.
    void start(const std::vector<std::string>& extra = {}) {
        std::string error;
        ASSERT_TRUE(relay_.start(kSecret, extra, kDeadlineMs, error)) << error;
    }

    // A negative ttl_ms gives a token that has already expired: -1000 expires one second before
    // now. Every minted token is kept so TearDown can search the log for it.
    std::string token(const std::string& room, const std::string& player, const std::vector<RelayRosterEntry>& roster,
                      int64_t ttl_ms = 600000, const std::string& secret = kSecret) {
        RelayTokenClaims claims;
        claims.room_id = room;
        claims.player_id = player;
        claims.roster = roster;
        // The sum is done in int64_t so a negative ttl subtracts instead of wrapping.
        claims.expires_at_unix_ms = static_cast<uint64_t>(static_cast<int64_t>(unix_ms()) + ttl_ms);
        std::string minted;
        std::string error;
        EXPECT_TRUE(mint_relay_token(claims, secret, minted, error)) << error;
        tokens_.push_back(minted);
        return minted;
    }

    net::TransportEndpoint tcp_endpoint(const std::string& token_text) const {
        net::TransportEndpoint endpoint;
        endpoint.host = "127.0.0.1";
        endpoint.port = relay_.tcp_port();
        endpoint.token = token_text;
        return endpoint;
    }

    // Unlike TCP, the UDP endpoint carries a payload limit of 1200 bytes and an envelope version,
    // which join then replaces with the one TCP selected.
    net::TransportEndpoint udp_endpoint(const std::string& token_text) const {
        net::TransportEndpoint endpoint;
        endpoint.host = "127.0.0.1";
        endpoint.port = relay_.udp_port();
        endpoint.token = token_text;
        endpoint.payload_max_bytes = 1200;
        endpoint.envelope_version = 1;
        return endpoint;
    }

    // A player of `room` connected over both channels, the way the
    // multiplayer object connects: TCP first, then UDP asking for the
    // envelope version TCP agreed on.
    std::unique_ptr<Player> join(const std::string& room, const std::string& id,
                                 const std::vector<RelayRosterEntry>& roster) {
        // Both channels use the same token. Failures are recorded with EXPECT, not ASSERT, so
        // callers check HasFailure after joining.
        auto player = std::make_unique<Player>();
        player->id = id;
        player->slot = roster_slot_of(roster, id);
        const std::string minted = token(room, id, roster);
        std::string error;
        EXPECT_TRUE(player->tcp.connect(tcp_endpoint(minted), nullptr, error)) << id << ": " << error;
        net::TransportEndpoint udp = udp_endpoint(minted);
        udp.envelope_version = player->tcp.selected_envelope_version();
        EXPECT_TRUE(player->udp.connect(udp, nullptr, error)) << id << ": " << error;
        return player;
    }

    // Every player in turn broadcasts a marker on `channel` and waits until
    // all the others have it; then the markers are taken out of the inboxes.
    void settle(const std::vector<Player*>& room, Channel channel) {
        // Marker texts are numbered by marker_count_ across the whole test, so no marker ever
        // equals one sent earlier. The wait asks for exactly one copy at each other player, which
        // also catches duplicates.
        std::vector<std::vector<uint8_t>> markers;
        for (Player* sender : room) {
            markers.push_back(
                envelope(sender->slot, net::kRouteBroadcast, "marker-" + std::to_string(++marker_count_)));
            const std::vector<uint8_t>& marker = markers.back();
            sender->send(channel, marker);
            ASSERT_TRUE(pump_until(room,
                                   [&] {
                                       return std::all_of(room.begin(), room.end(), [&](Player* p) {
                                           return p == sender || p->count(channel, marker) == 1;
                                       });
                                   }))
                << "marker of " << sender->id << " did not reach everybody; log:\n"
                << relay_.log();
        }
        // Only marker frames are erased. Any other frame stays in the inbox for the test's own
        // checks.
        for (Player* player : room) {
            Frames& in = player->inbox(channel);
            in.erase(std::remove_if(in.begin(), in.end(),
                                    [&](const std::vector<uint8_t>& frame) {
                                        return std::find(markers.begin(), markers.end(), frame) != markers.end();
                                    }),
                     in.end());
        }
    }

    // The relay under test, started by start and stopped in TearDown.
    RelayProcess relay_;
    // Every token minted by token(), which TearDown searches for in the log.
    std::vector<std::string> tokens_;
    int marker_count_ = 0;
};

// Two-player roster. The checks below expect slot 1 to be the host.
const std::vector<RelayRosterEntry> kDuo = {{"d1", 1}, {"d2", 2}};
// Slot 5 is on the roster but never connects.
const std::vector<RelayRosterEntry> kTrio = {{"t1", 1}, {"t2", 2}, {"t3", 3}, {"t5", 5}};

// The trio joins out of roster order, t2, t3, t1, yet each player must get its roster slot. Every
// player sees host slot 1 and the whole roster in player_slots, including slot 5, which never
// connects.
TEST_F(RelayProcessTest, PlayersOfTwoAndThreePlayerRoomsGetTheSameSlotsOnBothChannels) {
    start();
    std::vector<std::unique_ptr<Player>> duo;
    std::vector<std::unique_ptr<Player>> trio;
    for (const char* id : {"d1", "d2"}) duo.push_back(join("duo", id, kDuo));
    for (const char* id : {"t2", "t3", "t1"}) trio.push_back(join("trio", id, kTrio));
    ASSERT_FALSE(HasFailure());

    const auto check = [](Player& player, const std::vector<RelayRosterEntry>& roster) {
        std::vector<net::SlotAssignment> expected;
        for (const RelayRosterEntry& entry : roster) {
            expected.push_back({entry.player_id, entry.slot});
        }
        for (Channel channel : {Channel::tcp, Channel::udp}) {
            net::NetworkTransport& transport = player.transport(channel);
            EXPECT_EQ(transport.state(), net::TransportState::connected) << player.id;
            EXPECT_EQ(transport.selected_envelope_version(), 1) << player.id;
            EXPECT_EQ(transport.player_slot(), player.slot) << player.id;
            EXPECT_EQ(transport.host_slot(), 1) << player.id;
            EXPECT_EQ(transport.player_slots(), expected) << player.id;
        }
    };
    for (auto& player : duo) check(*player, kDuo);
    for (auto& player : trio) check(*player, kTrio);

    // Rooms are apart: a broadcast in one never reaches the other.
    const std::vector<Player*> duo_room = {duo[0].get(), duo[1].get()};
    const std::vector<Player*> trio_room = {trio[0].get(), trio[1].get(), trio[2].get()};
    for (Channel channel : {Channel::tcp, Channel::udp}) {
        // Slot 1 in the duo room is d1. Settling the trio room as well proves by markers that the
        // duo broadcast never reached the trio players.
        const std::vector<uint8_t> hello = envelope(1, net::kRouteBroadcast, "duo only");
        duo[0]->send(channel, hello);
        settle(duo_room, channel);
        settle(trio_room, channel);
        EXPECT_EQ(duo[1]->inbox(channel), Frames{hello});
        for (Player* player : trio_room) {
            EXPECT_TRUE(player->inbox(channel).empty()) << player->id;
        }
        // Cleared so the next channel's check starts from an empty inbox.
        duo[1]->inbox(channel).clear();
    }
}

TEST_F(RelayProcessTest, EachRouteReachesExactlyItsPlayersOverItsOwnChannel) {
    start();
    auto host = join("r", "t1", kTrio);
    auto b = join("r", "t2", kTrio);
    auto c = join("r", "t3", kTrio);
    ASSERT_FALSE(HasFailure());
    // Index 0 is left empty so a player is found by its slot number.
    Player* players[] = {nullptr, host.get(), b.get(), c.get()};  // by slot
    const std::vector<Player*> room = {host.get(), b.get(), c.get()};

    struct Case {
        const char* name;
        uint8_t sender;
        uint8_t route;
        uint8_t target;
        uint64_t mask;
        std::vector<uint8_t> receivers;
    };
    // Senders never receive their own frame, and absent slots receive nothing. For a mask, bit n
    // stands for slot n + 1, so 0x5 reaches slots 1 and 3. In 0xF0000000000000FA the only
    // connected slot whose bit is set is slot 2. Slot 3, the sender, has bit 2 clear.
    const std::vector<Case> cases = {
        {"to the host", 3, net::kRouteRoomHost, 0, 0, {1}},
        {"host to the host", 1, net::kRouteRoomHost, 0, 0, {}},
        {"broadcast by a guest", 2, net::kRouteBroadcast, 0, 0, {1, 3}},
        {"broadcast by the host", 1, net::kRouteBroadcast, 0, 0, {2, 3}},
        {"direct to a guest", 2, net::kRouteDirect, 3, 0, {3}},
        {"direct to an absent player", 1, net::kRouteDirect, 5, 0, {}},
        {"mask of host and guest", 2, net::kRouteTargetMask, 0, 0x5, {1, 3}},
        {"mask beyond the roster", 3, net::kRouteTargetMask, 0, 0xF0000000000000FAull, {2}},
    };
    for (Channel channel : {Channel::tcp, Channel::udp}) {
        const Channel other = channel == Channel::tcp ? Channel::udp : Channel::tcp;
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + (channel == Channel::tcp ? " (tcp)" : " (udp)");
            const std::vector<uint8_t> bytes = envelope(c.sender, c.route, name, c.target, c.mask);
            players[c.sender]->send(channel, bytes);
            // Both channels are settled, so a frame that wrongly crossed to the other channel
            // would already have arrived and fail the check below.
            settle(room, channel);
            settle(room, other);
            for (uint8_t slot = 1; slot <= 3; ++slot) {
                const bool addressed = std::find(c.receivers.begin(), c.receivers.end(), slot) != c.receivers.end();
                EXPECT_EQ(players[slot]->inbox(channel), addressed ? Frames{bytes} : Frames{})
                    << name << ": slot " << int(slot);
                EXPECT_TRUE(players[slot]->inbox(other).empty()) << name << ": slot " << int(slot);
                players[slot]->inbox(channel).clear();
            }
        }
    }
}

// The relay reads and writes datagrams in batches: bursts from two senders
// at once, broadcast and direct, still reach every addressed player exactly
// once and, from each sender, in the order sent.
TEST_F(RelayProcessTest, BurstsOfDatagramsAreForwardedWholeAndInOrder) {
    start();
    auto host = join("r", "t1", kTrio);
    auto b = join("r", "t2", kTrio);
    auto c = join("r", "t3", kTrio);
    ASSERT_FALSE(HasFailure());
    const std::vector<Player*> room = {host.get(), b.get(), c.get()};
    // Settling first shows every player's datagrams already reach the others before the bursts
    // start.
    settle(room, Channel::udp);

    // 8 bursts of 24 from each sender: 192 broadcasts and 192 directs. b expects 192 frames and c
    // expects 384.
    constexpr int kBursts = 8;
    constexpr int kPerBurst = 24;
    Frames broadcast;  // host -> b and c
    Frames direct;     // b -> c
    for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kPerBurst; ++i) {
            const std::string number = std::to_string(burst * kPerBurst + i);
            broadcast.push_back(envelope(1, net::kRouteBroadcast, "all " + number));
            direct.push_back(envelope(2, net::kRouteDirect, "direct " + number, 3));
            host->send(Channel::udp, broadcast.back());
            b->send(Channel::udp, direct.back());
        }
        // A failed send only returned from send, so the test stops here instead of waiting for
        // frames that were never sent.
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(pump_until(room,
                               [&] {
                                   // The wait compares counts only. Content and order are checked
                                   // once all bursts are in.
                                   return b->udp_in.size() == broadcast.size() &&
                                          c->udp_in.size() == broadcast.size() + direct.size();
                               }))
            << "burst " << burst << ": b has " << b->udp_in.size() << ", c has " << c->udp_in.size() << "; log:\n"
            << relay_.log();
    }
    EXPECT_EQ(b->udp_in, broadcast);
    EXPECT_TRUE(host->udp_in.empty());
    Frames from_host;
    Frames from_b;
    // c's inbox is split by sender, so order is compared within each sender. How the two senders'
    // frames interleave is left free.
    for (const std::vector<uint8_t>& frame : c->udp_in) {
        (std::find(direct.begin(), direct.end(), frame) != direct.end() ? from_b : from_host).push_back(frame);
    }
    EXPECT_EQ(from_host, broadcast);
    EXPECT_EQ(from_b, direct);
}

TEST_F(RelayProcessTest, ForgedKeepaliveAndGarbageFramesGoNowhere) {
    start();
    auto host = join("r", "t1", kTrio);
    auto b = join("r", "t2", kTrio);
    auto c = join("r", "t3", kTrio);
    ASSERT_FALSE(HasFailure());
    const std::vector<Player*> room = {host.get(), b.get(), c.get()};

    for (Channel channel : {Channel::tcp, Channel::udp}) {
        // b forges source slots 1 and 3, sends a keepalive with its own slot, then three bytes
        // that are no envelope. None of these may reach anybody, on either channel.
        b->send(channel, envelope(1, net::kRouteBroadcast, "b speaking as the host"));
        b->send(channel, envelope(3, net::kRouteDirect, "b speaking as c", 1));
        b->send(channel, keepalive(2));
        b->send(channel, {0x00, 0x01, 0x04});  // not an envelope
        settle(room, channel);
        for (Player* player : room) {
            EXPECT_TRUE(player->inbox(channel).empty()) << player->id;
        }
    }
    // b is still in: its own honest frame goes through.
    const std::vector<uint8_t> honest = envelope(2, net::kRouteRoomHost, "b as itself");
    // Sent only over TCP, and the host must get exactly this frame, so the bad frames did not end
    // b's session.
    b->send(Channel::tcp, honest);
    settle(room, Channel::tcp);
    EXPECT_EQ(host->tcp_in, Frames{honest});
}

TEST_F(RelayProcessTest, BadTokensAreRefused) {
    start();
    auto host = join("duo", "d1", kDuo);
    ASSERT_FALSE(HasFailure());

    struct Case {
        const char* name;
        std::string token;
    };
    // The third case changes d2's slot from 2 to 3, a roster that differs from the one the room
    // was opened with.
    const std::vector<Case> cases = {
        {"expired", token("duo", "d2", kDuo, -1000)},
        {"signed with another secret", token("duo", "d2", kDuo, 600000, "another-secret-0123456789abcdef")},
        {"another roster for the room", token("duo", "d2", {{"d1", 1}, {"d2", 3}})},
        {"not a token", "zeq1.bm90.aGVsbG8"},
    };
    for (const Case& c : cases) {
        net::TcpTransport tcp;
        std::string error;
        EXPECT_FALSE(tcp.connect(tcp_endpoint(c.token), nullptr, error)) << c.name;
        // Each refusal reaches the client as the same generic error. The reason shows only in the
        // relay's log, where two of them are checked below.
        EXPECT_EQ(error, "TCP transport authentication was rejected") << c.name;
        EXPECT_EQ(tcp.state(), net::TransportState::failed) << c.name;
    }
    EXPECT_TRUE(relay_.wait_for_log("reason=relay token has expired", kDeadlineMs));
    EXPECT_TRUE(relay_.wait_for_log("reason=roster does not match the room", kDeadlineMs));

    // Over UDP a refused token gets no answer at all, so the transport gives
    // up after its own wait. The player is seated over TCP, so only the
    // token's age stands in the way.
    auto guest = std::make_unique<Player>();
    std::string error;
    // Seated over TCP with a valid token. The UDP connect then uses an expired token for the same
    // seat.
    ASSERT_TRUE(guest->tcp.connect(tcp_endpoint(token("duo", "d2", kDuo)), nullptr, error)) << error;
    EXPECT_FALSE(guest->udp.connect(udp_endpoint(token("duo", "d2", kDuo, -1000)), nullptr, error));
    EXPECT_EQ(error, "UDP transport authentication was rejected");
    EXPECT_TRUE(relay_.wait_for_log("rejected udp", kDeadlineMs));
}

TEST_F(RelayProcessTest, LeavingPlayersAreRemovedWithTheirSessionsAndEmptyRoomsEnd) {
    start();
    auto host = join("r", "t1", kTrio);
    auto b = join("r", "t2", kTrio);
    auto c = join("r", "t3", kTrio);
    ASSERT_FALSE(HasFailure());

    c->tcp.close();
    // Closing c's TCP connection must produce a leave line naming the player, its slot and the
    // reason.
    ASSERT_TRUE(relay_.wait_for_log("leave room=r player=t3 slot=3 reason=closed by the player", kDeadlineMs));
    // c's datagram session went with its TCP connection: nothing it sends is
    // relayed and nothing reaches it.
    c->send(Channel::udp, envelope(3, net::kRouteBroadcast, "from a ghost"));
    c->pump();  // writes the datagram
    const std::vector<uint8_t> hello = envelope(1, net::kRouteBroadcast, "who is here");
    host->send(Channel::udp, hello);
    // Only host and b are settled. c is gone, and the check is that the hello reached b alone and
    // did not come back to the host.
    settle({host.get(), b.get()}, Channel::udp);
    EXPECT_EQ(b->udp_in, Frames{hello});
    EXPECT_TRUE(host->udp_in.empty());
    // Polling c again after the settle must find no datagram from the relay.
    c->pump();
    EXPECT_TRUE(c->udp_in.empty());

    // A player who connects again takes over its seat; the old connection is
    // closed by the relay.
    auto b_again = join("r", "t2", kTrio);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(pump_until({b.get()}, [&] { return b->tcp.state() == net::TransportState::failed; }));
    EXPECT_EQ(b->tcp_error, "TCP transport closed");
    const std::vector<uint8_t> again = envelope(1, net::kRouteDirect, "welcome back", 2);
    host->send(Channel::tcp, again);
    // The direct frame to slot 2 must reach the new connection.
    settle({host.get(), b_again.get()}, Channel::tcp);
    EXPECT_EQ(b_again->tcp_in, Frames{again});

    // The last one out ends the room, so a new roster may open it again.
    host->tcp.close();
    b_again->tcp.close();
    ASSERT_TRUE(relay_.wait_for_log("closed-room", kDeadlineMs)) << relay_.log();
    // After the room closed, room "r" accepts a new roster of one player, and the UDP side reports
    // one slot.
    auto solo = join("r", "s1", {{"s1", 1}});
    EXPECT_EQ(solo->tcp.state(), net::TransportState::connected);
    EXPECT_EQ(solo->udp.player_slots().size(), 1u);
}

TEST_F(RelayProcessTest, AReaderThatFallsBehindIsDisconnected) {
    // With a 200000-byte queue, four 60000-byte payloads already overflow it while d2 never reads.
    start({"--tcp-queue-max-bytes", "200000"});
    auto host = join("duo", "d1", kDuo);
    auto slow = join("duo", "d2", kDuo);  // never polled until the end
    ASSERT_FALSE(HasFailure());

    const std::vector<uint8_t> big = envelope(1, net::kRouteDirect, std::string(60000, 'x'), 2);
    const std::string dropped = "leave room=duo player=d2 slot=2 reason=send queue overflow";
    size_t sent = 0;
    // Bounded: far more than the kernel buffers and the relay's queue hold.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    // The loop ends after 2000 sends, at the deadline, or once the leave line is logged.
    // queue_full from the host's own transport is allowed. Pumping the host lets its sends drain.
    while (sent < 2000 && Clock::now() < deadline && relay_.log().find(dropped) == std::string::npos) {
        std::string error;
        const net::SendStatus status = host->tcp.send(big, error);
        if (status == net::SendStatus::ok) {
            ++sent;
        } else {
            ASSERT_EQ(status, net::SendStatus::queue_full) << error;
        }
        host->pump();
    }
    ASSERT_TRUE(relay_.wait_for_log(dropped, kDeadlineMs)) << "sent " << sent;
    ASSERT_TRUE(pump_until({slow.get()}, [&] { return slow->tcp.state() == net::TransportState::failed; }));
    EXPECT_EQ(slow->tcp_error, "TCP transport closed");
    // slow got fewer frames than were sent, and the host stays connected: only the lagging reader
    // is cut off.
    EXPECT_LT(slow->tcp_in.size(), sent);
    EXPECT_EQ(host->tcp.state(), net::TransportState::connected);
}

TEST_F(RelayProcessTest, ConnectionsThatBreakTheProtocolAreClosed) {
    // The handshake timeout is set to 200 ms so the silent socket below is closed quickly.
    start({"--handshake-timeout-ms", "200"});
    // Silent after connecting: closed once the handshake time is up.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(relay_.tcp_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pollfd ready{fd, POLLIN, 0};
    // recv returning 0 once the socket is readable means the relay closed the connection in order,
    // not that it reset it.
    ASSERT_EQ(::poll(&ready, 1, kDeadlineMs), 1);
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
    EXPECT_TRUE(relay_.wait_for_log("reason=no handshake in time", kDeadlineMs));

    // A frame longer than the relay's limit ends the player.
    auto host = join("duo", "d1", kDuo);
    ASSERT_FALSE(HasFailure());
    net::TcpTransport greedy;
    net::TransportEndpoint endpoint = tcp_endpoint(token("duo", "d2", kDuo));
    // greedy raises its own frame limit so its transport will send the 70000-byte frame, which is
    // above what the relay accepts.
    endpoint.frame_max_bytes = 200000;
    std::string error;
    ASSERT_TRUE(greedy.connect(endpoint, nullptr, error)) << error;
    ASSERT_EQ(greedy.send(envelope(2, net::kRouteRoomHost, std::string(70000, 'y')), error), net::SendStatus::ok)
        << error;
    Frames ignored;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    // Polls every millisecond until the transport fails or the deadline passes.
    while (greedy.poll(ignored, error) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(greedy.state(), net::TransportState::failed);
    // The relay closes with the frame's body unread, so the player sees the
    // end either as a close or as a reset.
    EXPECT_TRUE(error == "TCP transport closed" || error == "TCP transport receive failed") << error;
    EXPECT_TRUE(relay_.wait_for_log("reason=frame length is out of range", kDeadlineMs));
    host->pump();
    // The oversized frame was addressed to the host, and it must never arrive there.
    EXPECT_TRUE(host->tcp_in.empty());
}

TEST_F(RelayProcessTest, AKilledRelayFailsBothTransports) {
    start();
    auto host = join("duo", "d1", kDuo);
    ASSERT_FALSE(HasFailure());
    relay_.kill_now();

    // The TCP side notices the killed relay as a closed connection.
    ASSERT_TRUE(pump_until({host.get()}, [&] { return host->tcp.state() == net::TransportState::failed; }));
    EXPECT_EQ(host->tcp_error, "TCP transport closed");
    // A datagram to the dead port comes back as "port unreachable", which the
    // connected socket reports on its next read.
    host->send(Channel::udp, envelope(1, net::kRouteBroadcast, "anyone?"));
    ASSERT_TRUE(pump_until({host.get()}, [&] { return host->udp.state() == net::TransportState::failed; }));
    EXPECT_EQ(host->udp_error, "UDP transport receive failed");
}

TEST(RelayCommandLine, HelpMintAndAMissingSecret) {
    CommandResult result;
    // --help exits 0 and prints usage on stdout, naming --udp-port among the settings.
    ASSERT_TRUE(run_relay_command({"--help"}, "", kDeadlineMs, result));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.rfind("usage: zeq-relay ", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("--udp-port"), std::string::npos);

    // Here the secret argument is an empty string. The relay must exit nonzero, name
    // ZEQ_RELAY_SECRET on stderr, and never print a listening line.
    ASSERT_TRUE(run_relay_command({"--tcp-port", "0", "--udp-port", "0"}, "", kDeadlineMs, result));
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find("ZEQ_RELAY_SECRET"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("listening"), std::string::npos);

    ASSERT_TRUE(
        run_relay_command({"mint", "--room", "R", "--player", "p2", "--roster", "1:p1,2:p2", "--ttl-ms", "60000"},
                          kSecret, kDeadlineMs, result));
    // mint prints the token followed by one '\n', which is stripped before it is verified with the
    // same secret.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    RelayTokenClaims claims;
    std::string error;
    ASSERT_TRUE(verify_relay_token(result.out.substr(0, result.out.size() - 1), kSecret, unix_ms(), claims, error))
        << error;
    EXPECT_EQ(claims.room_id, "R");
    EXPECT_EQ(claims.player_id, "p2");
    // The roster text "1:p1,2:p2" gives the entries p1 at slot 1 and p2 at slot 2.
    EXPECT_EQ(claims.roster, (std::vector<RelayRosterEntry>{{"p1", 1}, {"p2", 2}}));
    // unix_ms() is read after the mint ran, so a 60000 ms lifetime must end no later than this
    // bound.
    EXPECT_LE(claims.expires_at_unix_ms, unix_ms() + 60000);

    ASSERT_TRUE(run_relay_command({"--bogus"}, kSecret, kDeadlineMs, result));
    // An unknown setting exits with code 2, and the error names the setting.
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find("unknown setting --bogus"), std::string::npos);
}

}  // namespace
}  // namespace zeq::relay::testing
