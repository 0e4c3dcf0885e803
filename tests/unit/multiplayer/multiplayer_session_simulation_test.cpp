// A session with its traffic impaired on purpose, and its statistics.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multiplayer_test_support.h"
#include "multiplayer/peer_packet_session.h"

namespace zeq::network::testing {
namespace {

using Kind = Event::Kind;

// Session nonce used in the announcement and in every data header below.
constexpr uint64_t kNonce = 0x0123456789ABCDEFull;
// Nanoseconds in a millisecond: advance() takes nanoseconds, so advance(60 * kMs) moves the clock
// by exactly the 60 ms of simulated latency.
constexpr int64_t kMs = 1000000;

// Keeps only the frames that open to a peer packet of the data kind, so keepalives, announcements
// and presence frames on the same TCP script do not change the counts.
std::vector<Bytes> data_frames(const std::vector<Bytes>& frames) {
    std::vector<Bytes> data;
    for (const Bytes& frame : frames) {
        const OpenedFrame opened = open_frame(frame);
        // Frames that carry no peer packet are skipped before the header kind is read.
        if (opened.has_peer_packet && opened.header.kind == kPeerPacketData) {
            data.push_back(frame);
        }
    }
    return data;
}

// The room's word that a player left does not cross the simulated link, its
// last frames do: the departure waits until they are out of the link.
TEST_F(MultiplayerSessionTest, ADepartureWaitsForThePlayersFramesOnTheSimulatedLink) {
    NetworkSimulation settings;
    settings.latency_ms = 60;
    settings.seed = 1;
    // The settings are applied before connecting, because a connection uses the simulation that
    // was set when it began.
    session().set_network_simulation(settings);
    connect_hosted();
    tcp->incoming = {p2p_frame(1, peer_packet_bytes(control_header(kPeerPacketHostAnnouncement, kNonce), {'{', '}'}))};
    // The announcement is held on the simulated link, so this poll does not yet set the nonce;
    // only the poll 60 ms later does.
    session().poll();
    advance(60 * kMs);
    session().poll();
    ASSERT_EQ(session().session_nonce(), kNonce);
    // Clears the reports so far, so the checks below see only what the departure produces.
    recorder.take();

    // The player's last frame from slot 3 and the room's player_left event arrive in the same
    // poll.
    tcp->incoming = {p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 3), {'b', 'y', 'e'}))};
    hostbridge::HostedRoomEvent left;
    left.kind = hostbridge::HostedRoomEventKind::player_left;
    left.player_id = "peer";
    hosted->events = {left};
    session().poll();
    // Neither the delayed frame nor the departure is reported yet; the streamed describe() runs
    // only on failure, when events[0] exists.
    EXPECT_TRUE(recorder.events.empty()) << describe(recorder.events[0]);
    // Slot 3 stays in the roster while its frame is still on the link.
    EXPECT_EQ(session().peer_slots().size(), 3u);
    advance(60 * kMs);
    session().poll();
    const std::vector<Event> events = recorder.take();
    // The order is peer_ready, then the frame's packet, then the disconnect, so the departure
    // comes after everything the player sent.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Kind::peer_ready) << describe(events[0]);
    EXPECT_EQ(events[1].kind, Kind::packet) << describe(events[1]);
    EXPECT_EQ(events[1].packet, (Bytes{'b', 'y', 'e'}));
    EXPECT_EQ(events[2].kind, Kind::peer_disconnected) << describe(events[2]);
    EXPECT_EQ(events[2].peer, 3);
    EXPECT_EQ(session().peer_slots().size(), 2u);
}

TEST_F(MultiplayerSessionTest, SimulatedLatencyDelaysBothWaysFromTheNextConnectOn) {
    NetworkSimulation settings;
    settings.latency_ms = 60;
    settings.seed = 1;
    session().set_network_simulation(settings);
    connect_test_context();
    // simulation_in_use() reports the settings this connection copied at connect time.
    EXPECT_EQ(session().simulation_in_use().latency_ms, 60);

    // The announcement itself crosses the simulated link.
    tcp->incoming = {p2p_frame(1, peer_packet_bytes(control_header(kPeerPacketHostAnnouncement, kNonce), {'{', '}'}))};
    session().poll();
    EXPECT_EQ(session().session_nonce(), 0u);
    advance(60 * kMs);
    session().poll();
    ASSERT_EQ(session().session_nonce(), kNonce);
    recorder.take();
    tcp->take_sent();

    // Mode 2 is reliable and goes by TCP, so the TCP script is where the delayed data frame is
    // looked for.
    ASSERT_EQ(session().send_packet(3, {'h', 'i'}, 2), SendPacketResult::ok);
    session().poll();
    EXPECT_TRUE(data_frames(tcp->take_sent()).empty());
    EXPECT_GE(session().stats().tcp_send_queue, 1u);  // with our presence, sent just before
    // At 59 ms the frame is still held; at exactly 60 ms it goes out, so the latency boundary is
    // inclusive.
    advance(59 * kMs);
    session().poll();
    EXPECT_TRUE(data_frames(tcp->take_sent()).empty());
    advance(1 * kMs);
    session().poll();
    EXPECT_EQ(data_frames(tcp->take_sent()).size(), 1u);

    // Turned off while connected: this connection keeps it, the next one is plain.
    session().set_network_simulation(NetworkSimulation());
    // The unreliable frame from slot 3 goes into the simulated receive queue, so one frame is
    // counted as waiting after the poll.
    udp->incoming.push_back(p2p_frame(3, peer_packet_bytes(data_header(0, kNonce, 1, 1), {7})));
    ASSERT_EQ(session().send_packet(3, {'h', 'i'}, 2), SendPacketResult::ok);
    session().poll();
    // The send is still delayed, because the connection keeps its simulation.
    EXPECT_TRUE(data_frames(tcp->take_sent()).empty());
    EXPECT_EQ(session().stats().simulated_received.waiting, 1u);
    session().close();
    // What the simulated link did stays readable; nothing waits any more.
    const MultiplayerStats closed = session().stats();
    EXPECT_TRUE(closed.simulated);
    EXPECT_EQ(closed.simulated_received.waiting, 0u);
    // At least the announcement and the UDP data frame went through the receive delay.
    EXPECT_GE(closed.simulated_received.delayed, 2u);
    connect_test_context();
    EXPECT_FALSE(session().simulation_in_use().active());
    receive_announcement(kNonce);
    ASSERT_EQ(session().send_packet(3, {'h', 'i'}, 2), SendPacketResult::ok);
    session().poll();
    // On the plain connection, the data frame goes out in the same poll that follows the send.
    EXPECT_EQ(data_frames(tcp->take_sent()).size(), 1u);
}

TEST_F(MultiplayerSessionTest, SeedZeroPicksOneForTheConnectAndTheSettingsKeepZero) {
    NetworkSimulation settings;
    // Only loss is set; the seed keeps its default of zero.
    settings.loss_percent = 5;
    session().set_network_simulation(settings);
    connect_test_context();
    // The seed actually used is nonzero, while the stored settings still say zero.
    EXPECT_NE(session().simulation_in_use().seed, 0u);
    EXPECT_EQ(session().network_simulation().seed, 0u);
}

TEST_F(MultiplayerSessionTest, StatsCountTrafficByModeAndDropsByReason) {
    connect_test_context();
    MultiplayerStats before = session().stats();
    EXPECT_FALSE(before.simulated);
    EXPECT_EQ(before.relay_round_trip_us, -1);  // the scripted transport cannot tell

    // Before the announcement: unreliable data both ways is dropped.
    EXPECT_EQ(session().send_packet(3, {1}, 0), SendPacketResult::ok);
    udp->incoming.push_back(p2p_frame(3, peer_packet_bytes(data_header(0, kNonce, 1, 1), {7})));
    session().poll();
    receive_announcement(kNonce);

    // Three bytes reliable to slot 3 and two bytes ordered to everyone give the per-mode byte
    // counts checked below.
    ASSERT_EQ(session().send_packet(3, {1, 2, 3}, 2), SendPacketResult::ok);
    ASSERT_EQ(session().send_packet(0, {1, 2}, 1), SendPacketResult::ok);
    udp->incoming = {p2p_frame(3, peer_packet_bytes(data_header(1, kNonce, 4, 10), {1, 2, 3, 4})),
                     p2p_frame(3, peer_packet_bytes(data_header(1, kNonce, 1, 9), {5})),   // older: dropped
                     p2p_frame(9, peer_packet_bytes(data_header(0, kNonce, 1, 11), {6})),  // no such player
                     Bytes{0xff, 0x00}};                                                   // not an envelope
    // One reliable two-byte frame by TCP gives modes[2] its single received packet.
    tcp->incoming = {p2p_frame(3, peer_packet_bytes(data_header(2, kNonce, 2, 12), {8, 9}))};
    session().poll();

    const MultiplayerStats stats = session().stats();
    EXPECT_EQ(stats.modes[0].packets_sent, 1u);
    EXPECT_EQ(stats.modes[1].packets_sent, 1u);
    EXPECT_EQ(stats.modes[1].bytes_sent, 2u);
    EXPECT_EQ(stats.modes[2].packets_sent, 1u);
    EXPECT_EQ(stats.modes[2].bytes_sent, 3u);
    EXPECT_EQ(stats.modes[1].packets_received, 1u);
    EXPECT_EQ(stats.modes[1].bytes_received, 4u);
    EXPECT_EQ(stats.modes[2].packets_received, 1u);
    // Nothing unreliable is counted as received: the slot-9 frame counts only as an unknown
    // sender.
    EXPECT_EQ(stats.modes[0].packets_received, 0u);
    EXPECT_EQ(stats.dropped_out_of_order, 1u);
    EXPECT_EQ(stats.dropped_unknown_sender, 1u);
    // The two bytes that are not an envelope are counted as foreign.
    EXPECT_EQ(stats.dropped_foreign, 1u);
    EXPECT_EQ(stats.dropped_before_announcement, 2u);

    // They stay readable once the connection ends, and a new connect starts
    // them over.
    recorder.take();
    session().close();
    // close() leaves the counters as they were.
    EXPECT_EQ(session().stats().modes[2].packets_sent, 1u);
    EXPECT_EQ(session().stats().dropped_out_of_order, 1u);
    connect_test_context();
    // The new connect sets every counter back to zero.
    const MultiplayerStats again = session().stats();
    EXPECT_EQ(again.modes[2].packets_sent, 0u);
    EXPECT_EQ(again.dropped_out_of_order, 0u);
    EXPECT_EQ(again.dropped_before_announcement, 0u);
}

}  // namespace
}  // namespace zeq::network::testing
