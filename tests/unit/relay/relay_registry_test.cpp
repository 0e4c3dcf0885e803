// The relay's rooms without sockets: who may join, replacement, datagram
// sessions, and rooms that end with their last player.

#include <gtest/gtest.h>

#include <string>

#include "relay/room_registry.h"

namespace zeq::relay {
namespace {

RelayTokenClaims claims_for(const std::string& room, const std::string& player,
                            std::vector<RelayRosterEntry> roster = {{"cid", 3}, {"ann", 1}, {"bea", 2}}) {
    RelayTokenClaims claims;
    claims.room_id = room;
    claims.player_id = player;
    claims.roster = std::move(roster);
    claims.expires_at_unix_ms = 1;
    return claims;
}

SessionId session_of(uint8_t seed) {
    SessionId id{};
    id.fill(seed);
    return id;
}

class RoomRegistryTest : public ::testing::Test {
protected:
    RoomRegistry::Joined join(const RelayTokenClaims& claims, ConnectionId connection) {
        RoomRegistry::Joined joined;
        std::string reason;
        EXPECT_TRUE(registry_.join(claims, connection, joined, reason)) << reason;
        return joined;
    }

    std::string join_refusal(const RelayTokenClaims& claims, ConnectionId connection) {
        RoomRegistry::Joined joined;
        std::string reason;
        EXPECT_FALSE(registry_.join(claims, connection, joined, reason));
        EXPECT_EQ(registry_.find_by_connection(connection, slot_), nullptr);
        return reason;
    }

    // Opens a session for `claims` with a request of its own (the player's
    // id as its bytes), or the given `request`.
    RoomRegistry::SessionOpen open(const RelayTokenClaims& claims, const SessionId& session, const PeerAddress& from,
                                   std::vector<uint8_t> request = {}) {
        if (request.empty()) {
            request.assign(claims.player_id.begin(), claims.player_id.end());
        }
        RoomRegistry::SessionGrant grant;
        const RoomRegistry::SessionOpen outcome = registry_.open_session(claims, session, request, from, grant);
        slot_ = grant.slot;
        granted_ = grant.session;
        return outcome;
    }

    // Admits a datagram of `session` from `from` with `stamp`.
    RoomRegistry::Arrival arrive(const SessionId& session, const PeerAddress& from, const DatagramStamp& stamp,
                                 PeerAddress* previous_out = nullptr) {
        PeerAddress previous{42};
        const RoomRegistry::Arrival arrival = registry_.admit_datagram(session, from, stamp, previous);
        if (previous_out != nullptr) {
            *previous_out = previous;
        }
        return arrival;
    }

    PeerAddress address_of(const std::string& room, uint8_t slot) const {
        return registry_.find_room(room)->players.at(slot).address;
    }

    RoomRegistry registry_{RegistryLimits{2, 4}};
    uint8_t slot_ = 0;
    SessionId granted_{};
};

using Open = RoomRegistry::SessionOpen;
using Arrival = RoomRegistry::Arrival;

// A datagram with a peer packet numbered `sequence`.
DatagramStamp numbered(uint32_t sequence) {
    DatagramStamp stamp;
    stamp.has_sequence = true;
    stamp.sequence = sequence;
    return stamp;
}

// A datagram without one, whose envelope has `digest`.
DatagramStamp unnumbered(uint64_t digest) {
    DatagramStamp stamp;
    stamp.digest = digest;
    return stamp;
}

TEST_F(RoomRegistryTest, TheFirstTokenOpensTheRoomWithItsRoster) {
    const RoomRegistry::Joined first = join(claims_for("r", "bea"), 10);
    ASSERT_NE(first.room, nullptr);
    EXPECT_TRUE(first.room_created);
    EXPECT_EQ(first.slot, 2);
    const std::vector<RelayRosterEntry> by_slot = {{"ann", 1}, {"bea", 2}, {"cid", 3}};
    EXPECT_EQ(first.room->roster, by_slot);
    EXPECT_EQ(first.room->roster_slots, slot_bit(1) | slot_bit(2) | slot_bit(3));

    // The same roster in another order is the same room.
    const RoomRegistry::Joined second = join(claims_for("r", "ann", {{"ann", 1}, {"bea", 2}, {"cid", 3}}), 11);
    EXPECT_FALSE(second.room_created);
    EXPECT_EQ(second.room, first.room);
    EXPECT_EQ(second.slot, 1);
    EXPECT_EQ(registry_.find_by_connection(10, slot_), first.room);
    EXPECT_EQ(slot_, 2);
    EXPECT_EQ(registry_.room_count(), 1u);
}

TEST_F(RoomRegistryTest, ARosterOtherThanTheRoomsIsTurnedAway) {
    join(claims_for("r", "bea"), 10);
    EXPECT_EQ(join_refusal(claims_for("r", "ann", {{"ann", 1}, {"bea", 2}}), 11), "roster does not match the room");
    EXPECT_EQ(join_refusal(claims_for("r", "ann", {{"ann", 1}, {"bea", 2}, {"cid", 4}}), 11),
              "roster does not match the room");
    EXPECT_EQ(join_refusal(claims_for("r", "ann", {{"ann", 1}, {"bee", 2}, {"cid", 3}}), 11),
              "roster does not match the room");
}

TEST_F(RoomRegistryTest, RoomAndRosterCapsHold) {
    join(claims_for("r1", "ann"), 10);
    join(claims_for("r2", "ann"), 11);
    EXPECT_EQ(join_refusal(claims_for("r3", "ann"), 12), "too many rooms");
    const std::vector<RelayRosterEntry> five = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}};
    RoomRegistry::Departed departed;
    ASSERT_TRUE(registry_.leave(11, departed));
    EXPECT_EQ(join_refusal(claims_for("r3", "a", five), 12), "room has too many players");
    join(claims_for("r3", "a", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}), 12);
}

TEST_F(RoomRegistryTest, ARejoiningPlayerReplacesItsOldConnection) {
    join(claims_for("r", "bea"), 10);
    ASSERT_EQ(open(claims_for("r", "bea"), session_of(7), {1, 2, 3}), Open::opened);
    const RoomRegistry::Joined again = join(claims_for("r", "bea"), 20);
    EXPECT_EQ(again.replaced, 10u);
    EXPECT_EQ(again.slot, 2);
    EXPECT_EQ(registry_.find_by_connection(10, slot_), nullptr);
    EXPECT_EQ(registry_.find_by_session(session_of(7), slot_), nullptr);
    // The old connection's later close does not take the new one with it.
    RoomRegistry::Departed departed;
    EXPECT_FALSE(registry_.leave(10, departed));
    EXPECT_NE(registry_.find_by_connection(20, slot_), nullptr);
    // The new seat may open a session again, with the same request from
    // the same address too: the old session is gone.
    EXPECT_EQ(open(claims_for("r", "bea"), session_of(8), {1, 2, 3}), Open::opened);
    EXPECT_NE(registry_.find_by_session(session_of(8), slot_), nullptr);
}

TEST_F(RoomRegistryTest, DatagramSessionsBelongToSeatedPlayers) {
    EXPECT_EQ(open(claims_for("r", "bea"), session_of(1), {9}), Open::not_connected);
    join(claims_for("r", "ann"), 10);
    EXPECT_EQ(open(claims_for("r", "bea"), session_of(1), {9}), Open::not_connected);  // bea has no TCP seat
    EXPECT_EQ(open(claims_for("r", "ann", {{"ann", 1}, {"bea", 2}}), session_of(1), {9}), Open::not_connected);

    join(claims_for("r", "bea"), 11);
    ASSERT_EQ(open(claims_for("r", "bea"), session_of(1), {9}), Open::opened);
    EXPECT_EQ(slot_, 2);
    EXPECT_EQ(granted_, session_of(1));
    EXPECT_EQ(open(claims_for("r", "ann"), session_of(1), {8}), Open::id_in_use);

    const Room* room = registry_.find_by_session(session_of(1), slot_);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(slot_, 2);
    EXPECT_EQ(std::string(RoomRegistry::refusal_text(Open::not_connected)), "player is not connected over TCP");
}

// The request that opened a session, sent again, opens nothing: from the
// session's address it is the client asking again after a lost
// acknowledgement and gets the same session back; anything else is refused
// and the session stays where it was, with what it has seen.
TEST_F(RoomRegistryTest, AnOpenSessionIsNeitherReplacedNorReopened) {
    join(claims_for("r", "bea"), 11);
    const std::vector<uint8_t> request = {'r', 'e', 'q'};
    ASSERT_EQ(open(claims_for("r", "bea"), session_of(1), {9}, request), Open::opened);
    ASSERT_EQ(arrive(session_of(1), {9}, numbered(5)), Arrival::accepted);

    struct Case {
        const char* what;
        std::vector<uint8_t> request;
        PeerAddress from;
        Open outcome;
    };
    const Case cases[] = {
        {"the same request from the same address", request, {9}, Open::repeated},
        {"the same request from elsewhere", request, {10}, Open::already_open},
        {"another request from the same address", {'r', 'e', 'q', '2'}, {9}, Open::already_open},
        {"another request from elsewhere", {'r', 'e', 'q', '2'}, {10}, Open::already_open},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open(claims_for("r", "bea"), session_of(2), c.from, c.request), c.outcome) << c.what;
        EXPECT_EQ(slot_, 2) << c.what;
        if (c.outcome == Open::repeated) {
            EXPECT_EQ(granted_, session_of(1)) << c.what;
        }
        EXPECT_NE(registry_.find_by_session(session_of(1), slot_), nullptr) << c.what;
        EXPECT_EQ(registry_.find_by_session(session_of(2), slot_), nullptr) << c.what;
        EXPECT_EQ(address_of("r", 2), (PeerAddress{9})) << c.what;
        EXPECT_EQ(arrive(session_of(1), {9}, numbered(5)), Arrival::replayed) << c.what;
    }
    // Once the session has moved, its old address is "elsewhere" too.
    ASSERT_EQ(arrive(session_of(1), {11}, numbered(6)), Arrival::moved);
    EXPECT_EQ(open(claims_for("r", "bea"), session_of(2), {9}, request), Open::already_open);
    EXPECT_EQ(open(claims_for("r", "bea"), session_of(2), {11}, request), Open::repeated);
}

// Session ids travel in the clear, so the registry never moves a session on
// a datagram's word alone: the relay asks only for datagrams that held a
// valid envelope from the session's own slot, and the session moves only on
// a peer packet newer than every one before it. Copies go nowhere, from
// anywhere; the player's own next datagram always takes the session back.
TEST_F(RoomRegistryTest, ASessionFollowsOnlyItsNewestDatagram) {
    join(claims_for("r", "bea"), 11);
    ASSERT_EQ(open(claims_for("r", "bea"), session_of(1), {9, 9}), Open::opened);

    struct Step {
        const char* what;
        SessionId session;
        PeerAddress from;
        DatagramStamp stamp;
        Arrival result;
        PeerAddress previous;  // where the datagrams went before a move
        PeerAddress after;     // where they go afterwards
    };
    const Step steps[] = {
        {"first, at home", session_of(1), {9, 9}, numbered(10), Arrival::accepted, {}, {9, 9}},
        {"a copy of it, at home", session_of(1), {9, 9}, numbered(10), Arrival::replayed, {}, {9, 9}},
        {"a copy of it, from elsewhere", session_of(1), {12}, numbered(10), Arrival::replayed, {}, {9, 9}},
        {"newer, at home", session_of(1), {9, 9}, numbered(14), Arrival::accepted, {}, {9, 9}},
        {"reordered, at home", session_of(1), {9, 9}, numbered(12), Arrival::accepted, {}, {9, 9}},
        {"a copy of the reordered one", session_of(1), {9, 9}, numbered(12), Arrival::replayed, {}, {9, 9}},
        {"unseen but older, from elsewhere", session_of(1), {12}, numbered(13), Arrival::replayed, {}, {9, 9}},
        {"no peer packet, at home", session_of(1), {9, 9}, unnumbered(7), Arrival::accepted, {}, {9, 9}},
        {"no peer packet, from elsewhere", session_of(1), {12}, unnumbered(8), Arrival::unproven, {}, {9, 9}},
        {"newer, from a new port", session_of(1), {10, 11}, numbered(15), Arrival::moved, {9, 9}, {10, 11}},
        {"the old port's late one", session_of(1), {9, 9}, numbered(11), Arrival::replayed, {}, {10, 11}},
        {"someone's newer one, elsewhere", session_of(1), {12}, numbered(16), Arrival::moved, {10, 11}, {12}},
        {"the player's next takes it back", session_of(1), {10, 11}, numbered(17), Arrival::moved, {12}, {10, 11}},
        {"and the next port right after", session_of(1), {13}, numbered(18), Arrival::moved, {10, 11}, {13}},
        {"unknown session", session_of(4), {13}, numbered(99), Arrival::unknown, {}, {13}},
    };
    for (const Step& step : steps) {
        PeerAddress previous;
        EXPECT_EQ(arrive(step.session, step.from, step.stamp, &previous), step.result) << step.what;
        EXPECT_EQ(previous, step.previous) << step.what;
        EXPECT_EQ(address_of("r", 2), step.after) << step.what;
        const Room* room = registry_.find_by_session(session_of(1), slot_);
        ASSERT_NE(room, nullptr) << step.what;
        EXPECT_EQ(slot_, 2) << step.what;
    }

    // A new seat and a new session start with nothing seen: numbers the old
    // session had pass again, and the old session id finds nothing.
    join(claims_for("r", "bea"), 20);
    ASSERT_EQ(open(claims_for("r", "bea"), session_of(2), {14}), Open::opened);
    EXPECT_EQ(arrive(session_of(1), {14}, numbered(30)), Arrival::unknown);
    EXPECT_EQ(registry_.find_by_session(session_of(1), slot_), nullptr);
    EXPECT_EQ(arrive(session_of(2), {14}, numbered(10)), Arrival::accepted);
    EXPECT_EQ(arrive(session_of(2), {15}, numbered(11)), Arrival::moved);
    EXPECT_EQ(address_of("r", 2), (PeerAddress{15}));
}

// A client that sends no peer packets gives the relay no numbers: its
// session follows any datagram from elsewhere whose envelope is none of the
// last SeenDigests::kRemembered it relayed, while the same content may come
// again from the session's own address.
TEST_F(RoomRegistryTest, ASessionWithoutPeerPacketsFollowsOnlyNewContent) {
    join(claims_for("r", "bea"), 11);
    ASSERT_EQ(open(claims_for("r", "bea"), session_of(1), {9}), Open::opened);
    struct Step {
        const char* what;
        PeerAddress from;
        uint64_t digest;
        Arrival result;
        PeerAddress after;
    };
    const Step steps[] = {
        {"at home", {9}, 100, Arrival::accepted, {9}},
        {"the same again, at home", {9}, 100, Arrival::accepted, {9}},
        {"a copy, from elsewhere", {12}, 100, Arrival::replayed, {9}},
        {"something new, from a new port", {10}, 101, Arrival::moved, {10}},
        {"a copy, from the old port", {9}, 100, Arrival::replayed, {10}},
        {"a copy of the move, from elsewhere", {12}, 101, Arrival::replayed, {10}},
        {"something new, from the old port", {9}, 102, Arrival::moved, {9}},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(arrive(session_of(1), step.from, unnumbered(step.digest)), step.result) << step.what;
        EXPECT_EQ(address_of("r", 2), step.after) << step.what;
    }
    // The memory holds the last kRemembered: once that many others came, the
    // oldest is forgotten, and the one after it still is not.
    for (uint64_t digest = 1000; digest < 1000 + SeenDigests::kRemembered - 2; ++digest) {
        ASSERT_EQ(arrive(session_of(1), {9}, unnumbered(digest)), Arrival::accepted);
    }
    EXPECT_EQ(arrive(session_of(1), {13}, unnumbered(101)), Arrival::replayed);
    EXPECT_EQ(arrive(session_of(1), {13}, unnumbered(100)), Arrival::moved);
    EXPECT_EQ(address_of("r", 2), (PeerAddress{13}));

    // Once its datagrams carry numbers, none without one moves it.
    EXPECT_EQ(arrive(session_of(1), {13}, numbered(1)), Arrival::accepted);
    EXPECT_EQ(arrive(session_of(1), {14}, unnumbered(5000)), Arrival::unproven);
    EXPECT_EQ(address_of("r", 2), (PeerAddress{13}));
}

TEST_F(RoomRegistryTest, LeavingEndsTheSessionAndTheLastLeaverEndsTheRoom) {
    join(claims_for("r", "ann"), 10);
    join(claims_for("r", "bea"), 11);
    ASSERT_EQ(open(claims_for("r", "bea"), session_of(3), {1}), Open::opened);

    RoomRegistry::Departed departed;
    ASSERT_TRUE(registry_.leave(11, departed));
    EXPECT_EQ(departed.room_id, "r");
    EXPECT_EQ(departed.player_id, "bea");
    EXPECT_EQ(departed.slot, 2);
    EXPECT_FALSE(departed.room_removed);
    EXPECT_EQ(registry_.find_by_session(session_of(3), slot_), nullptr);
    EXPECT_EQ(registry_.find_room("r")->players.count(2), 0u);
    EXPECT_FALSE(registry_.leave(11, departed));

    ASSERT_TRUE(registry_.leave(10, departed));
    EXPECT_TRUE(departed.room_removed);
    EXPECT_EQ(registry_.find_room("r"), nullptr);
    EXPECT_EQ(registry_.room_count(), 0u);
    // With the room gone, a new roster may open it again.
    EXPECT_TRUE(join(claims_for("r", "ann", {{"ann", 1}}), 12).room_created);
}

TEST_F(RoomRegistryTest, WhileDrainingOnlyRoomsItHoldsTakePlayers) {
    join(claims_for("held", "ann"), 10);
    registry_.refuse_new_rooms();
    EXPECT_TRUE(registry_.refuses_new_rooms());

    // The running room takes its other players and a player's new connection.
    EXPECT_EQ(join(claims_for("held", "bea"), 11).slot, 2);
    EXPECT_EQ(join(claims_for("held", "ann"), 12).replaced, 10u);
    // A room it does not hold is refused, even with room to spare.
    EXPECT_EQ(join_refusal(claims_for("new", "ann"), 13), RoomRegistry::kDrainingReason);
    EXPECT_EQ(registry_.room_count(), 1u);
    EXPECT_EQ(registry_.player_count(), 2u);

    // Once the held room empties, nothing can open it again.
    RoomRegistry::Departed departed;
    ASSERT_TRUE(registry_.leave(11, departed));
    ASSERT_TRUE(registry_.leave(12, departed));
    EXPECT_TRUE(departed.room_removed);
    EXPECT_EQ(join_refusal(claims_for("held", "ann"), 14), RoomRegistry::kDrainingReason);
}

}  // namespace
}  // namespace zeq::relay
