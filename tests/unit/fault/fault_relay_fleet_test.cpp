// Two relays behind one bridge: zeq-hostbridge-sim places each room on one of
// them, and killing one relay ends only the rooms it held. The other rooms
// play on, new rooms go to the relay that lives, and the killed relay, back
// on its ports, receives new rooms again.

#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fault_multiplayer_support.h"
#include "hostbridge_test_support.h"
#include "posix_hostbridge_sim_process.h"

namespace zeq::fault_testing {
namespace {

namespace hb = zeq::hostbridge::testing;
using net_result = network::MultiplayerResult;
using relay::testing::RelayProcess;

const std::string kBootstrapSecret = "bootstrap-secret-for-the-fleet-test";
const std::string kRelaySecret = "relay-secret-shared-by-the-fleet-0123456789";
constexpr int kWaitMs = 10000;

struct Room {
    std::unique_ptr<GamePlayer> host;
    std::unique_ptr<GamePlayer> guest;
    std::vector<GamePlayer*> both() const { return {host.get(), guest.get()}; }
};

class RelayFleetTest : public ::testing::Test {
protected:
    void TearDown() override {
        int exit_code = 0;
        if (bridge_.running()) {
            bridge_.signal_and_wait(SIGTERM, kWaitMs, exit_code);
        }
        for (RelayProcess* relay : {&first_, &second_}) {
            if (relay->running()) {
                relay->stop(kWaitMs, exit_code);
            }
        }
    }

    static std::string relay_option(const RelayProcess& relay) {
        return "127.0.0.1:" + std::to_string(relay.tcp_port()) + ":" + std::to_string(relay.udp_port());
    }

    // Both players of `name` redeem their tickets and meet in the room.
    void play(const std::string& name, Room& room) {
        room.host = std::make_unique<GamePlayer>(meter_);
        room.guest = std::make_unique<GamePlayer>(meter_);
        ASSERT_EQ(room.host->session.connect_from_bootstrap({name + "-h", bootstrap_, kBootstrapSecret}),
                  net_result::ok);
        ASSERT_TRUE(poll_all_until({room.host.get()}, [&] { return room.host->has(EventKind::connected); }))
            << room.host->describe_events() << bridge_.log();
        ASSERT_EQ(room.guest->session.connect_from_bootstrap({name + "-g", bootstrap_, kBootstrapSecret}),
                  net_result::ok);
        ASSERT_TRUE(poll_all_until(
            room.both(),
            [&] { return room.guest->has(EventKind::connected) && room.guest->session.session_nonce() != 0; }))
            << room.guest->describe_events() << bridge_.log();
        ASSERT_TRUE(talks(room));
    }

    // A reliable packet from the host reaches the guest.
    bool talks(Room& room) {
        const size_t before = room.guest->packet_count();
        const std::vector<uint8_t> hello = {'h', 'i'};
        return room.host->session.send_packet(2, hello, network::kTransferReliable) == network::SendPacketResult::ok &&
               poll_all_until(room.both(), [&] { return room.guest->packet_count() > before; });
    }

    // The relay the bridge put `name` on, from its log: "first", "second" or "".
    std::string relay_of(const std::string& name) const {
        const std::string log = bridge_.log();
        const size_t at = log.rfind("room " + name + " is on relay ");
        if (at == std::string::npos) {
            return "";
        }
        const std::string port = log.substr(log.find(':', at) + 1, log.find('\n', at) - log.find(':', at) - 1);
        return port == std::to_string(first_.tcp_port())    ? "first"
               : port == std::to_string(second_.tcp_port()) ? "second"
                                                            : "";
    }

    RelayProcess first_;
    RelayProcess second_;
    hb::HostbridgeSimProcess bridge_;
    std::string bootstrap_ = hb::unique_pipe_name("fleet-bootstrap");
    PollMeter meter_{"relay_fleet"};
};

TEST_F(RelayFleetTest, AKilledRelayEndsOnlyItsRoomsAndGetsNewRoomsWhenItIsBack) {
    std::string error;
    ASSERT_TRUE(first_.start(kRelaySecret, {}, kWaitMs, error)) << error;
    ASSERT_TRUE(second_.start(kRelaySecret, {}, kWaitMs, error)) << error;
    std::vector<std::string> args = {"--bootstrap",        bootstrap_, "--relay",
                                     relay_option(first_), "--relay",  relay_option(second_)};
    const std::vector<std::string> names = {"r1", "r2", "r3", "r4", "r5", "r6"};
    for (const std::string& name : names) {
        args.insert(args.end(),
                    {"--room", name + ":" + name + "-host=" + name + "-h," + name + "-guest=" + name + "-g"});
    }
    ASSERT_TRUE(bridge_.start(args, kBootstrapSecret, kRelaySecret, kWaitMs, error)) << error;

    // Four rooms, one after the other: the fewest-rooms rule alternates.
    std::map<std::string, Room> rooms;
    for (const char* name : {"r1", "r2", "r3", "r4"}) {
        play(name, rooms[name]);
        ASSERT_FALSE(HasFatalFailure()) << name;
    }
    EXPECT_EQ(relay_of("r1"), "first");
    EXPECT_EQ(relay_of("r2"), "second");
    EXPECT_EQ(relay_of("r3"), "first");
    EXPECT_EQ(relay_of("r4"), "second");

    const uint16_t first_tcp = first_.tcp_port();
    const uint16_t first_udp = first_.udp_port();
    first_.kill_now();
    std::vector<GamePlayer*> everybody;
    for (auto& entry : rooms) {
        for (GamePlayer* player : entry.second.both()) {
            everybody.push_back(player);
        }
    }
    // Its rooms end with server_disconnected...
    ASSERT_TRUE(poll_all_until(everybody, [&] {
        for (const char* name : {"r1", "r3"}) {
            for (GamePlayer* player : rooms[name].both()) {
                if (!player->has(EventKind::server_disconnected)) {
                    return false;
                }
            }
        }
        return true;
    }));
    // ...and the other relay's rooms never hear of it and play on.
    for (const char* name : {"r2", "r4"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(talks(rooms[name]));
        for (GamePlayer* player : rooms[name].both()) {
            EXPECT_TRUE(player->endings().empty()) << player->describe_events();
            EXPECT_EQ(player->session.connection_status(), 2);
        }
    }

    // A new room goes to the relay that answers.
    play("r5", rooms["r5"]);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(relay_of("r5"), "second");

    // The first relay comes back on its ports: it is the emptiest again.
    ASSERT_TRUE(first_.start(kRelaySecret,
                             {"--tcp-port", std::to_string(first_tcp), "--udp-port", std::to_string(first_udp)},
                             kWaitMs, error))
        << error;
    play("r6", rooms["r6"]);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(relay_of("r6"), "first");
    for (const char* name : {"r2", "r4", "r5", "r6"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(talks(rooms[name]));
    }
    meter_.report_and_check();
}

}  // namespace
}  // namespace zeq::fault_testing
