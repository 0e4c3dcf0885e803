// The bridge simulator's relays: the --relay option, and where rooms go when
// relays come and go. The check of a relay is scripted here; the real one
// (a TCP connect or GET /readyz) is exercised by the two-relay fault test.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "hostbridge_sim/sim_relays.h"

namespace zeq::hostbridge_sim {
namespace {

TEST(SimRelayOption, ReadsHostAndPortsAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        uint16_t tcp;
        uint16_t udp;
        uint16_t ready;
    };
    for (const Case& c : std::vector<Case>{{"127.0.0.1:27800:27801", true, 27800, 27801, 0},
                                           {"relay-2.lan:1:65535:9464", true, 1, 65535, 9464},
                                           {"127.0.0.1:27800", false, 0, 0, 0},
                                           {":27800:27801", false, 0, 0, 0},
                                           {"h:0:27801", false, 0, 0, 0},
                                           {"h:27800:65536", false, 0, 0, 0},
                                           {"h:+1:2", false, 0, 0, 0},
                                           {"h:1:2:3:4", false, 0, 0, 0},
                                           {"h\":1:2", false, 0, 0, 0}}) {
        SCOPED_TRACE(c.text);
        RelayTarget target;
        std::string error;
        EXPECT_EQ(parse_relay_target(c.text, target, error), c.ok);
        EXPECT_EQ(target.tcp_port, c.tcp);
        EXPECT_EQ(target.udp_port, c.udp);
        EXPECT_EQ(target.ready_port, c.ready);
        EXPECT_EQ(error.empty(), c.ok) << error;
    }
}

class RelayPlacementTest : public ::testing::Test {
protected:
    RelayPlacementTest() {
        for (uint16_t port : {1000, 2000, 3000}) {
            RelayTarget target;
            target.tcp_port = port;
            target.udp_port = static_cast<uint16_t>(port + 1);
            placement_.add(target);
        }
    }

    // The TCP port of the relay `room` lands on; 0 when none takes it.
    uint16_t place(const std::string& room) {
        RelayTarget target;
        return placement_.place(room, target) ? target.tcp_port : 0;
    }

    std::set<uint16_t> down_;
    RelayPlacement placement_{[this](const RelayTarget& t) { return down_.count(t.tcp_port) == 0; }};
};

TEST_F(RelayPlacementTest, RoomsGoToTheRelayWithTheFewestAndStayThere) {
    EXPECT_EQ(place("a"), 1000);
    EXPECT_EQ(place("b"), 2000);
    EXPECT_EQ(place("c"), 3000);
    EXPECT_EQ(place("d"), 1000);  // a tie goes to the relay named first
    EXPECT_EQ(place("a"), 1000);  // every player of a room gets its relay
    EXPECT_EQ(place("b"), 2000);
    EXPECT_EQ(placement_.room_counts(), (std::vector<size_t>{2, 1, 1}));

    placement_.release("b");
    EXPECT_EQ(placement_.room_counts(), (std::vector<size_t>{2, 0, 1}));
    EXPECT_EQ(place("e"), 2000);
}

TEST_F(RelayPlacementTest, ADeadRelayLosesItsRoomsAndGetsNewOnesWhenItAnswersAgain) {
    for (const char* room : {"a", "b", "c", "d", "e"}) {
        place(room);
    }
    ASSERT_EQ(placement_.room_counts(), (std::vector<size_t>{2, 2, 1}));
    down_ = {1000};
    // A player of a room on the dead relay is sent to a live one...
    EXPECT_EQ(place("a"), 3000);
    // ...and the dead relay's other rooms are forgotten with it.
    EXPECT_EQ(placement_.room_counts(), (std::vector<size_t>{0, 2, 2}));
    EXPECT_EQ(place("f"), 2000);
    EXPECT_EQ(place("g"), 3000);

    down_ = {1000, 2000, 3000};
    EXPECT_EQ(place("h"), 0);
    EXPECT_EQ(placement_.room_counts(), (std::vector<size_t>{0, 0, 0}));

    down_.clear();  // back: the first relay is the emptiest again
    EXPECT_EQ(place("i"), 1000);
    EXPECT_EQ(place("j"), 2000);
}

}  // namespace
}  // namespace zeq::hostbridge_sim
