// A game joining a hosted room through a bridge that misbehaves: an in-test
// bridge that goes silent in each phase of the join or hands out a broken
// descriptor, and the real zeq-hostbridge-sim killed while games poll. The
// game's polls never wait on the bridge, and every failure ends in its
// report with the text that names it.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_multiplayer_support.h"
#include "hostbridge_test_support.h"
#include "network_test_socket.h"
#include "posix_hostbridge_sim_process.h"

namespace zeq::fault_testing {
namespace {

namespace hb = zeq::hostbridge::testing;
using hb::PipeListener;
using hb::PipeStream;
using network::MultiplayerResult;
using network::SendPacketResult;

// ---- an in-test bridge ------------------------------------------------------------

// Where the bridge stops answering.
enum class Silence { none, bootstrap, attach, data_plane };

// Serves one game: redeems its ticket, attaches it with a snapshot, and
// answers its data-plane request with `answer`, unless `silence` says to stop
// answering earlier. Afterwards it only watches for the game to close the
// pipe it holds.
class ScriptedBridge {
public:
    // Builds both listeners before the serve thread starts, because serve hands `session_name_` to
    // the game right after the redeem and the session pipe must already be listening. If either
    // listen fails, `ready_` stays false and no thread is started; a failed bootstrap listen also
    // skips the session listen.
    ScriptedBridge(Silence silence, hb::session_pb::SessionServerMessage answer)
        : silence_(silence), answer_(std::move(answer)) {
        bootstrap_name_ = hb::unique_pipe_name("fault-bootstrap");
        session_name_ = hb::unique_pipe_name("fault-session");
        std::string error;
        ready_ = bootstrap_.listen(bootstrap_name_, error) && session_.listen(session_name_, error);
        if (ready_) {
            thread_ = std::thread([this] { serve(); });
        }
    }

    // Setting `stop_` first lets the accept and watch loops, which re-check it on every pass,
    // return so that the join can finish. A game that never closes its pipe would otherwise keep
    // `watch_until_closed` looping forever.
    ~ScriptedBridge() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool ready() const { return ready_; }
    // serve reads the bootstrap request but never checks these values, so any ticket and secret
    // the game sends are redeemed.
    hostbridge::HostedBootstrapContext context() const { return {"ticket-1", bootstrap_name_, "bootstrap-secret"}; }
    // True once the game closed the last pipe the bridge served it.
    bool game_closed_pipe() const { return game_closed_; }

private:
    // Plays the bridge's side of the join in order: bootstrap request, redeem answer naming the
    // session pipe, attach, attached plus snapshot, data-plane command, answer. Each Silence value
    // cuts this short at its phase but still holds the open pipe and watches it. A failed read or
    // a message of the wrong kind returns without watching, so `game_closed_pipe()` never turns
    // true in that case.
    void serve() {
        std::unique_ptr<PipeStream> bootstrap = accept(bootstrap_);
        hb::bootstrap_pb::BootstrapRequest request;
        if (!bootstrap || !hb::read_client_message(*bootstrap, request)) {
            return;
        }
        // Silent in bootstrap: the game's request has been read but gets no answer, and the
        // bootstrap pipe is the one watched for the close.
        if (silence_ == Silence::bootstrap) {
            watch_until_closed(*bootstrap);
            return;
        }
        hb::send(*bootstrap, hb::redeemed_answer(session_name_));

        std::unique_ptr<PipeStream> session = accept(session_);
        hb::session_pb::SessionClientMessage message;
        if (!session || !hb::read_client_message(*session, message) || !message.has_attach()) {
            return;
        }
        // Silent in attach: neither the attached message nor the snapshot is sent, so the game is
        // left waiting in its attach phase.
        if (silence_ != Silence::attach) {
            hb::send(*session, hb::attached_message());
            hb::send(*session, hb::snapshot_message("p1", {"p1", "p2"}));
            // The game's next message must be the data-plane request, a command; anything else
            // ends serve without watching.
            if (!hb::read_client_message(*session, message) || !message.has_command()) {
                return;
            }
            if (silence_ != Silence::data_plane) {
                hb::send(*session, answer_);
            }
        }
        // Every path that gets here has served the session pipe last, and the tests expect the
        // game to close it once the join ends.
        watch_until_closed(*session);
    }

    // Retries the listener's accept with a bound of 50 until a client arrives. It returns nullptr
    // only after `stop_` is set, so the destructor is never held up by a game that does not
    // connect.
    std::unique_ptr<PipeStream> accept(PipeListener& listener) {
        while (!stop_) {
            if (auto stream = listener.accept(50)) {
                return stream;
            }
        }
        return nullptr;
    }

    // Loops until the pipe reports closed, which is the only way `game_closed_` becomes true; a
    // status that is neither ok nor closed just starts the next pass.
    void watch_until_closed(PipeStream& stream) {
        uint8_t byte = 0;
        while (!stop_) {
            PipeStream::Status status = stream.wait_readable(50);
            if (status == PipeStream::Status::ok) {
                status = stream.read_exact(&byte, 1, 50);  // the game sends nothing more; drop it
            }
            if (status == PipeStream::Status::closed) {
                game_closed_ = true;
                return;
            }
        }
    }

    // `silence_` and `answer_` are set before the thread starts and only read by it. `stop_` and
    // `game_closed_` are atomic because the test thread and the serve thread both touch them.
    const Silence silence_;
    const hb::session_pb::SessionServerMessage answer_;
    std::string bootstrap_name_;
    std::string session_name_;
    PipeListener bootstrap_;
    PipeListener session_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> game_closed_{false};
    std::thread thread_;
};

// Every answer carries the request id "godot-data-plane", the id the client tests expect on the
// game's data-plane request, so the game takes it as the answer to its own request.
hb::session_pb::SessionServerMessage descriptor_answer(const std::string& json) {
    return hb::data_plane_message("godot-data-plane", json);
}

// ---- a bridge that goes silent ------------------------------------------------------

// Each phase has its own 10 s limit; the three bridges run side by side so
// that the test waits for one limit, not three.
TEST(HostedBridgeFault, SilenceInEachPhaseEndsTheConnectWithThatPhasesTimeOut) {
    // `name` labels the meter and the trace, and `error` is the exact text the game's failure
    // event must carry.
    struct Case {
        const char* name;
        Silence silence;
        const char* error;
    };
    const Case cases[] = {
        {"hosted_silent_in_bootstrap", Silence::bootstrap, "Hosted bootstrap timed out"},
        {"hosted_silent_in_attach", Silence::attach, "Hosted session attach timed out"},
        {"hosted_silent_in_data_plane_request", Silence::data_plane, "Data plane request timed out"},
    };
    // `meters` is declared first so it is destroyed last: each GamePlayer is built from a meter
    // and is destroyed, together with its bridge, before that meter goes.
    std::vector<std::unique_ptr<PollMeter>> meters;
    std::vector<std::unique_ptr<ScriptedBridge>> bridges;
    std::vector<std::unique_ptr<GamePlayer>> games;
    std::vector<GamePlayer*> all;
    for (const Case& c : cases) {
        meters.push_back(std::make_unique<PollMeter>(c.name));
        // All three bridges get the same valid answer, so only the phase where each goes silent
        // decides the outcome; the data_plane bridge never sends it.
        bridges.push_back(std::make_unique<ScriptedBridge>(c.silence, descriptor_answer(hb::valid_descriptor_json())));
        ASSERT_TRUE(bridges.back()->ready());
        games.push_back(std::make_unique<GamePlayer>(*meters.back()));
        all.push_back(games.back().get());
        // connect only starts the join and returns ok; the failure arrives later as an event while
        // the game polls.
        ASSERT_EQ(games.back()->session.connect_from_bootstrap(bridges.back()->context()), MultiplayerResult::ok);
    }
    // All three games are polled in one loop until each has an ending. The 20000 ms bound leaves
    // room over the single 10 s phase limit they share.
    const bool ended = poll_all_until(
        all, [&] { return std::all_of(all.begin(), all.end(), [](GamePlayer* g) { return !g->endings().empty(); }); },
        std::chrono::milliseconds(20000));
    ASSERT_TRUE(ended);
    for (size_t i = 0; i < games.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& events = games[i]->recorder.events;
        // Exactly one event: the failure, with no connected event before it.
        ASSERT_EQ(events.size(), 1u) << games[i]->describe_events();
        EXPECT_EQ(events[0].kind, EventKind::connection_failed);
        EXPECT_EQ(events[0].message, cases[i].error);
        EXPECT_EQ(games[i]->session.connection_status(), 0);
        // Nothing is left open towards the bridge.
        EXPECT_TRUE(poll_until([] {}, [&] { return bridges[i]->game_closed_pipe(); }));
        meters[i]->report_and_check();
    }
}

// ---- a bridge that hands out something unusable ---------------------------------------

struct BrokenAnswer {
    // `answer` is sent as the reply to the data-plane request, and `error` is the exact message of
    // the game's failure event.
    const char* name;
    hb::session_pb::SessionServerMessage answer;
    const char* error;
};

// gtest prints a parameter through this, so a failing case is shown by its name rather than by the
// raw bytes of the protobuf answer.
void PrintTo(const BrokenAnswer& c, std::ostream* out) { *out << c.name; }

// Starts from a data-plane answer, then marks it failed and drops the descriptor. With an empty
// `message` the game falls back to "Data plane request failed", as the case table expects.
hb::session_pb::SessionServerMessage refusal(const std::string& message) {
    hb::session_pb::SessionServerMessage answer = descriptor_answer("");
    answer.mutable_data_plane()->set_success(false);
    answer.mutable_data_plane()->clear_descriptor_();
    answer.mutable_data_plane()->set_message(message);
    return answer;
}

// Only the first occurrence of `from` is replaced.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Each case changes the valid descriptor in one place only, so exactly one rule is broken. For
// example, "\"port\":4000" becomes "\"port\":0" and must fail as INVALID_DATA_PLANE_DESCRIPTOR.
std::vector<BrokenAnswer> broken_answers() {
    const std::string valid = hb::valid_descriptor_json();
    // The descriptor message stays present while its JSON field is cleared, which differs from the
    // not_json case, where the JSON is there but malformed.
    hb::session_pb::SessionServerMessage without_json = descriptor_answer(valid);
    without_json.mutable_data_plane()->mutable_descriptor_()->clear_sdk_descriptor_json();
    // A descriptor in order whose relay is not there.
    const uint16_t closed_port = test::unused_loopback_port();
    return {
        {"descriptor_version_2", descriptor_answer(replace(valid, "\"version\":1", "\"version\":2")),
         "UNSUPPORTED_DATA_PLANE_DESCRIPTOR_VERSION"},
        {"descriptor_not_json", descriptor_answer("{\"version\":1,"), "INVALID_DATA_PLANE_DESCRIPTOR"},
        {"descriptor_tcp_port_0", descriptor_answer(replace(valid, "\"port\":4000", "\"port\":0")),
         "INVALID_DATA_PLANE_DESCRIPTOR"},
        {"descriptor_without_tcp", descriptor_answer(replace(valid, "\"tcp\":", "\"tcpx\":")),
         "TCP_DATA_PLANE_UNAVAILABLE"},
        {"descriptor_without_raw_udp", descriptor_answer(replace(valid, "\"rawUdp\":", "\"udp\":")),
         "UDP_DATA_PLANE_UNAVAILABLE"},
        {"descriptor_json_missing", without_json, "DATA_PLANE_DESCRIPTOR_UNAVAILABLE"},
        {"data_plane_refused", refusal(""), "Data plane request failed"},
        {"data_plane_refused_with_reason", refusal("room is closing"), "room is closing"},
        {"descriptor_relay_not_listening",
         descriptor_answer(replace(valid, "\"port\":4000", "\"port\":" + std::to_string(closed_port))),
         "Transport connection failed"},
    };
}

class HostedBrokenAnswer : public ::testing::TestWithParam<BrokenAnswer> {};

// Uses one fresh bridge per answer. The bridge answers the data-plane request with the broken
// answer and then watches the session pipe.
TEST_P(HostedBrokenAnswer, FailsTheConnectWithItsTextAndClosesTheSession) {
    const BrokenAnswer& c = GetParam();
    ScriptedBridge bridge(Silence::none, c.answer);
    ASSERT_TRUE(bridge.ready());
    PollMeter meter(std::string("hosted_") + c.name);
    GamePlayer game(meter);
    ASSERT_EQ(game.session.connect_from_bootstrap(bridge.context()), MultiplayerResult::ok);
    // Polls until the game ends, within poll_all_until's default bound.
    ASSERT_TRUE(poll_all_until({&game}, [&] { return !game.endings().empty(); }));
    const auto& events = game.recorder.events;
    ASSERT_EQ(events.size(), 1u) << game.describe_events();
    EXPECT_EQ(events[0].kind, EventKind::connection_failed);
    EXPECT_EQ(events[0].message, c.error);
    EXPECT_EQ(game.session.connection_status(), 0);
    // The bridge is already in `watch_until_closed` after sending the answer, so this checks that
    // the game closes the session pipe once it rejects the answer.
    EXPECT_TRUE(poll_until([] {}, [&] { return bridge.game_closed_pipe(); })) << "the session pipe was left open";
    meter.report_and_check();
}

// gtest names each case after `name`, so every name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, HostedBrokenAnswer, ::testing::ValuesIn(broken_answers()),
                         [](const ::testing::TestParamInfo<BrokenAnswer>& info) {
                             return std::string(info.param.name);
                         });

// ---- the real bridge dies ---------------------------------------------------------------

TEST(HostedBridgeFault, ABridgeKilledWhileGamesPollDisconnectsEveryGame) {
    // The relay and the simulator are both started with `relay_secret`; the bootstrap secret is
    // also what each game sends when it redeems its ticket.
    const std::string bootstrap_secret = "bootstrap-secret-for-the-fault-test";
    const std::string relay_secret = "relay-secret-for-the-fault-test-0123456789";
    relay::testing::RelayProcess relay;
    std::string error;
    ASSERT_TRUE(relay.start(relay_secret, {}, 10000, error)) << error;
    const std::string bootstrap = hb::unique_pipe_name("fault-real-bootstrap");
    hb::HostbridgeSimProcess bridge;
    // Sets up one room, arena, whose two players each have their own ticket, placed on the relay
    // just started.
    ASSERT_TRUE(bridge.start(
        {"--bootstrap", bootstrap, "--room", "arena:alice=ticket-a,bob=ticket-b", "--relay-host", "127.0.0.1",
         "--relay-tcp-port", std::to_string(relay.tcp_port()), "--relay-udp-port", std::to_string(relay.udp_port())},
        bootstrap_secret, relay_secret, 10000, error))
        << error;

    PollMeter meter("hosted_bridge_killed_during_poll");
    GamePlayer alice(meter);
    GamePlayer bob(meter);
    ASSERT_EQ(alice.session.connect_from_bootstrap({"ticket-a", bootstrap, bootstrap_secret}), MultiplayerResult::ok);
    ASSERT_EQ(bob.session.connect_from_bootstrap({"ticket-b", bootstrap, bootstrap_secret}), MultiplayerResult::ok);
    // Bob's session nonce must be set before the packet below is sent; the fleet test waits for
    // the same thing on each guest.
    ASSERT_TRUE(poll_all_until({&alice, &bob},
                               [&] {
                                   return alice.has(EventKind::connected) && bob.has(EventKind::connected) &&
                                          bob.session.session_nonce() != 0;
                               }))
        << alice.describe_events() << "\n"
        << bob.describe_events() << "\n"
        << bridge.log();

    // The data plane works while the bridge lives.
    const std::vector<uint8_t> hello = {'h', 'i'};
    ASSERT_EQ(alice.session.send_packet(2, hello, 2), SendPacketResult::ok);
    ASSERT_TRUE(poll_all_until({&alice, &bob}, [&] { return !bob.packets().empty(); })) << bob.describe_events();

    int exit_code = 0;
    // SIGKILL gives the bridge no chance to say anything; the games only see their session pipes
    // close.
    ASSERT_TRUE(bridge.signal_and_wait(SIGKILL, 10000, exit_code));
    // No further call is made on the games; each must notice the closed pipe by polling alone.
    ASSERT_TRUE(poll_all_until({&alice, &bob}, [&] { return !alice.endings().empty() && !bob.endings().empty(); }))
        << alice.describe_events() << "\n"
        << bob.describe_events();
    for (GamePlayer* game : {&alice, &bob}) {
        const std::vector<Event>& events = game->recorder.events;
        ASSERT_FALSE(events.empty());
        // The ending is the last event; the earlier connected and packet events are kept.
        EXPECT_EQ(events.back().kind, EventKind::server_disconnected) << game->describe_events();
        EXPECT_EQ(events.back().message, "Hosted session pipe closed");
        EXPECT_EQ(game->endings().size(), 1u) << game->describe_events();
        EXPECT_EQ(game->session.connection_status(), 0);
    }
    // Bob holds exactly the one packet sent before the kill, with no copy delivered after it.
    EXPECT_EQ(bob.packets(), std::vector<std::vector<uint8_t>>{hello});
    meter.report_and_check();
    relay.stop(10000, exit_code);
}

}  // namespace
}  // namespace zeq::fault_testing
