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

    bool open(const RelayTokenClaims& claims, const SessionId& session, const PeerAddress& from, std::string& reason) {
        const Room* room = nullptr;
        return registry_.open_session(claims, session, from, room, slot_, reason);
    }

    RoomRegistry registry_{RegistryLimits{2, 4}};
    uint8_t slot_ = 0;
};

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
    std::string reason;
    ASSERT_TRUE(open(claims_for("r", "bea"), session_of(7), {1, 2, 3}, reason)) << reason;
    const RoomRegistry::Joined again = join(claims_for("r", "bea"), 20);
    EXPECT_EQ(again.replaced, 10u);
    EXPECT_EQ(again.slot, 2);
    EXPECT_EQ(registry_.find_by_connection(10, slot_), nullptr);
    EXPECT_EQ(registry_.find_by_session(session_of(7), slot_), nullptr);
    // The old connection's later close does not take the new one with it.
    RoomRegistry::Departed departed;
    EXPECT_FALSE(registry_.leave(10, departed));
    EXPECT_NE(registry_.find_by_connection(20, slot_), nullptr);
}

TEST_F(RoomRegistryTest, DatagramSessionsBelongToSeatedPlayers) {
    std::string reason;
    EXPECT_FALSE(open(claims_for("r", "bea"), session_of(1), {9}, reason));
    EXPECT_EQ(reason, "player is not connected over TCP");
    join(claims_for("r", "ann"), 10);
    EXPECT_FALSE(open(claims_for("r", "bea"), session_of(1), {9}, reason));  // bea has no TCP seat
    EXPECT_EQ(reason, "player is not connected over TCP");

    join(claims_for("r", "bea"), 11);
    ASSERT_TRUE(open(claims_for("r", "bea"), session_of(1), {9}, reason)) << reason;
    EXPECT_EQ(slot_, 2);
    EXPECT_FALSE(open(claims_for("r", "ann"), session_of(1), {8}, reason));
    EXPECT_EQ(reason, "session id is already in use");

    const Room* room = registry_.find_by_session(session_of(1), slot_);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(slot_, 2);

    // A new authentication ends the old session.
    ASSERT_TRUE(open(claims_for("r", "bea"), session_of(2), {12}, reason)) << reason;
    EXPECT_EQ(registry_.find_by_session(session_of(1), slot_), nullptr);
    EXPECT_NE(registry_.find_by_session(session_of(2), slot_), nullptr);
}

// Session ids travel in the clear, so the registry never moves a session on
// its own: the relay asks for a move only once a datagram also held a valid
// envelope from the session's own slot. Moves are spaced a second apart, the
// first is free, and only the latest address gets the session's datagrams.
TEST_F(RoomRegistryTest, ASessionFollowsItsPlayerAtMostOnceASecond) {
    join(claims_for("r", "bea"), 11);
    std::string reason;
    ASSERT_TRUE(open(claims_for("r", "bea"), session_of(1), {9, 9}, reason)) << reason;
    const auto address = [&] { return registry_.find_room("r")->players.at(2).address; };
    using Move = RoomRegistry::Move;
    constexpr int64_t kGap = RoomRegistry::kMoveIntervalMs;

    struct Step {
        const char* what;
        SessionId session;
        PeerAddress from;
        int64_t now_ms;
        Move result;
        PeerAddress previous;  // where the datagrams went before a move
        PeerAddress after;     // where they go afterwards
    };
    const Step steps[] = {
        {"same address", session_of(1), {9, 9}, 5000, Move::unchanged, {}, {9, 9}},
        {"first move is free", session_of(1), {10, 11}, 5000, Move::moved, {9, 9}, {10, 11}},
        {"back within the second", session_of(1), {9, 9}, 5000 + kGap - 1, Move::too_soon, {}, {10, 11}},
        {"third place within the second", session_of(1), {12}, 5001, Move::too_soon, {}, {10, 11}},
        {"the new address itself", session_of(1), {10, 11}, 5001, Move::unchanged, {}, {10, 11}},
        {"a second later", session_of(1), {12}, 5000 + kGap, Move::moved, {10, 11}, {12}},
        {"unknown session", session_of(4), {13}, 99000, Move::unknown, {}, {12}},
    };
    for (const Step& step : steps) {
        PeerAddress previous{42};
        EXPECT_EQ(registry_.move_session(step.session, step.from, step.now_ms, previous), step.result) << step.what;
        EXPECT_EQ(previous, step.previous) << step.what;
        EXPECT_EQ(address(), step.after) << step.what;
        const Room* room = registry_.find_by_session(session_of(1), slot_);
        ASSERT_NE(room, nullptr) << step.what;
        EXPECT_EQ(slot_, 2) << step.what;
    }

    // A new authentication is a new session: its first move is free again,
    // and the old session id no longer finds or moves anything.
    ASSERT_TRUE(open(claims_for("r", "bea"), session_of(2), {14}, reason)) << reason;
    PeerAddress previous;
    EXPECT_EQ(registry_.move_session(session_of(1), {15}, 6001, previous), Move::unknown);
    EXPECT_EQ(registry_.find_by_session(session_of(1), slot_), nullptr);
    EXPECT_EQ(registry_.move_session(session_of(2), {15}, 6001, previous), Move::moved);
    EXPECT_EQ(address(), (PeerAddress{15}));
}

TEST_F(RoomRegistryTest, LeavingEndsTheSessionAndTheLastLeaverEndsTheRoom) {
    join(claims_for("r", "ann"), 10);
    join(claims_for("r", "bea"), 11);
    std::string reason;
    ASSERT_TRUE(open(claims_for("r", "bea"), session_of(3), {1}, reason)) << reason;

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
