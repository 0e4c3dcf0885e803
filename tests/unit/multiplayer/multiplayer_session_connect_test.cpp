// Connecting: both ways in, what the worker hands over, every way a connect
// fails and how a close stops one.

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "multiplayer_test_support.h"

namespace zeq::network::testing {
namespace {

using Kind = Event::Kind;

// Tests how a multiplayer session connects, using the shared fixture's fakes: scripted TCP and UDP
// transports, a scripted hosted session, and a worker launcher that counts and can refuse workers.
// A connect call first checks its input on the caller's thread and can refuse at once; otherwise
// it starts a worker that redeems the hosted ticket if there is one, connects both transports and
// hands them over. The outcome is only reported by a later poll(), so most tests start a connect,
// wait for the worker, then poll for exactly one event. close() cancels a blocked connect and
// leaves a "Connection closed" failure for the next poll. peer_slots() has no fixed order, so this
// helper sorts it before comparing.
std::vector<int32_t> sorted(std::vector<int32_t> slots) {
    std::sort(slots.begin(), slots.end());
    return slots;
}

// All three fields are non-empty, so this context passes the completeness check that
// IncompleteBootstrapTest shows failing when any one field is empty.
const hostbridge::HostedBootstrapContext kBootstrap{"ticket-1", "https://bootstrap.example.test", "secret-1"};

TEST_F(MultiplayerSessionTest, TestContextConnectReportsOwnSlotAndTheOtherSlots) {
    // The arguments become TCP port 4100 with a 70000-byte frame limit and UDP port 4101 with a
    // 1300-byte payload limit, as the endpoint checks below trace.
    ASSERT_EQ(session().connect_from_test_context(descriptor_json(4100, 70000, 4101, 1300), "me"),
              MultiplayerResult::ok);
    // Status 1 means a worker is connecting; it only becomes 2 once poll() takes the worker's
    // success.
    EXPECT_EQ(session().connection_status(), 1);
    // workers_expected is kept in step with every worker started, so this wait names the worker of
    // this connect.
    ASSERT_TRUE(workers->wait_finished(++workers_expected));
    EXPECT_TRUE(recorder.events.empty()) << "reports only come from poll()";

    const Event event = poll_one_event();
    ASSERT_EQ(event.kind, Kind::connected) << describe(event);
    EXPECT_EQ(event.peer, 2);
    // peer is the session's own slot, 2; peer_ids lists only the other slots, while peer_slots()
    // below also includes its own.
    EXPECT_EQ(event.peer_ids, (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(session().connection_status(), 2);
    EXPECT_EQ(session().unique_id(), 2);
    EXPECT_EQ(sorted(session().peer_slots()), (std::vector<int32_t>{1, 2, 3}));

    // Each transport was pointed at its own endpoint of the descriptor; UDP
    // asks for the envelope version TCP agreed on.
    ASSERT_EQ(tcp->endpoints.size(), 1u);
    EXPECT_EQ(tcp->endpoints[0].host, "dp.example.test");
    EXPECT_EQ(tcp->endpoints[0].port, 4100);
    EXPECT_EQ(tcp->endpoints[0].token, "tok-1");
    EXPECT_EQ(tcp->endpoints[0].frame_max_bytes, 70000u);
    // Each endpoint carries only the limit of its own kind; the other limit stays 0.
    EXPECT_EQ(tcp->endpoints[0].payload_max_bytes, 0u);
    // TCP is given no envelope version because it negotiates one; UDP is then given 1, the version
    // the TCP fake reported.
    EXPECT_EQ(tcp->endpoints[0].envelope_version, 0);
    ASSERT_EQ(udp->endpoints.size(), 1u);
    EXPECT_EQ(udp->endpoints[0].port, 4101);
    EXPECT_EQ(udp->endpoints[0].token, "tok-1");
    EXPECT_EQ(udp->endpoints[0].payload_max_bytes, 1300u);
    EXPECT_EQ(udp->endpoints[0].frame_max_bytes, 0u);
    EXPECT_EQ(udp->endpoints[0].envelope_version, 1);
    EXPECT_TRUE(tcp->cancel_passed && udp->cancel_passed)
        << "transport connects are given a cancel, so close() can stop them";
    EXPECT_TRUE(hosted->contexts.empty()) << "a descriptor needs no hosted session";
}

TEST_F(MultiplayerSessionTest, HostedConnectRedeemsTheTicketAndConnectsToItsDescriptor) {
    hosted->descriptor = hosted_descriptor();
    ASSERT_EQ(session().connect_from_bootstrap(kBootstrap), MultiplayerResult::ok);
    ASSERT_TRUE(workers->wait_finished(++workers_expected));
    // Read after the worker has finished, because the connect's own opening close() already raised
    // the count; any rise from here on would come from poll() handling the success.
    const int closes_before = hosted->closes;  // connect starts with a full close()
    const Event event = poll_one_event();
    ASSERT_EQ(event.kind, Kind::connected) << describe(event);
    EXPECT_EQ(event.peer, 2);
    EXPECT_EQ(event.peer_ids, (std::vector<int32_t>{1, 3}));

    ASSERT_EQ(hosted->contexts.size(), 1u);
    EXPECT_EQ(hosted->contexts[0].launch_ticket, "ticket-1");
    EXPECT_EQ(hosted->contexts[0].bootstrap_endpoint, "https://bootstrap.example.test");
    EXPECT_EQ(hosted->contexts[0].bootstrap_secret, "secret-1");
    ASSERT_EQ(tcp->endpoints.size(), 1u);
    EXPECT_EQ(tcp->endpoints[0].port, 4200);
    EXPECT_EQ(tcp->endpoints[0].token, "hosted-token");
    ASSERT_EQ(udp->endpoints.size(), 1u);
    EXPECT_EQ(udp->endpoints[0].port, 4201);
    EXPECT_EQ(hosted->closes, closes_before) << "the hosted session stays open for the room's events";
}

TEST_F(MultiplayerSessionTest, ConnectIsRefusedWhileConnectingAndWhileConnected) {
    // The worker blocks in the TCP connect until close() cancels it.
    tcp->block_connect = true;
    ASSERT_EQ(session().connect_from_test_context(descriptor_json(), "me"), MultiplayerResult::ok);
    // Waiting until the fake is inside its connect guarantees the session is in the connecting
    // state for the refusals below.
    ASSERT_TRUE(tcp->wait_in_connect());
    EXPECT_EQ(session().connect_from_test_context(descriptor_json(), "me"), MultiplayerResult::already_in_use);
    EXPECT_EQ(session().connect_from_bootstrap(kBootstrap), MultiplayerResult::already_in_use);
    EXPECT_EQ(session().connection_status(), 1);
    EXPECT_EQ(tcp->connects, 1) << "a refused connect changes nothing";
    session().close();
    // The cancelled worker still counts as one started, so the fixture's count must follow it.
    ++workers_expected;
    EXPECT_TRUE(tcp->cancel_seen);
    // The first take() clears whatever close() left; poll() then reports the closed connect, and
    // the second take() drops that report so the next connect starts with an empty recorder.
    recorder.take();
    session().poll();
    recorder.take();

    tcp->block_connect = false;
    connect_test_context();
    EXPECT_EQ(session().connect_from_test_context(descriptor_json(), "me"), MultiplayerResult::already_in_use);
    EXPECT_EQ(session().connect_from_bootstrap(kBootstrap), MultiplayerResult::already_in_use);
    EXPECT_EQ(session().connection_status(), 2);
    EXPECT_EQ(session().unique_id(), 2);
    // Refused connects while connected leave the live TCP transport open.
    EXPECT_EQ(tcp->closes, 0);
}

TEST_F(MultiplayerSessionTest, FailedWorkerKeepsConnectRefusedUntilPollTookItsResult) {
    tcp->connect_ok = false;
    tcp->connect_error = "TCP data-plane connect failed";
    // Until poll() takes the failure, the session is still holding an unreported result, which is
    // why the connects below are refused.
    ASSERT_EQ(start_test_connect(), MultiplayerResult::ok);  // the worker has ended

    EXPECT_EQ(session().connect_from_test_context(descriptor_json(), "me"), MultiplayerResult::already_in_use);
    EXPECT_EQ(session().connect_from_bootstrap(kBootstrap), MultiplayerResult::already_in_use);
    EXPECT_TRUE(recorder.events.empty());

    const Event event = poll_one_event();
    EXPECT_EQ(event.kind, Kind::connection_failed);
    EXPECT_EQ(event.message, "TCP data-plane connect failed");
    // Once poll() has reported the failure, the status drops to 0 and connect_test_context() below
    // shows a new connect is accepted.
    EXPECT_EQ(session().connection_status(), 0);

    tcp->connect_ok = true;
    connect_test_context();
}

struct IncompleteBootstrapCase {
    const char* name;
    hostbridge::HostedBootstrapContext context;
};

// gtest prints a parameter with this overload, so failures show the case name instead of the raw
// struct bytes.
void PrintTo(const IncompleteBootstrapCase& value, std::ostream* out) { *out << value.name; }

class IncompleteBootstrapTest : public MultiplayerSessionTest,
                                public ::testing::WithParamInterface<IncompleteBootstrapCase> {};

TEST_P(IncompleteBootstrapTest, IsRefusedWithoutAWorkerOrAReport) {
    // A room left behind by the other side: the refused connect still resets it.
    connect_test_context();
    // The failing poll reports one event but leaves the old room's slot in place, giving the
    // refused connect below state to reset.
    tcp->poll_fails = true;
    session().poll();
    ASSERT_EQ(recorder.take().size(), 1u);
    ASSERT_EQ(session().unique_id(), 2);

    // The empty field is caught before any worker starts, yet the session's status, id and slots
    // are still cleared, as the next checks show.
    EXPECT_EQ(session().connect_from_bootstrap(GetParam().context), MultiplayerResult::invalid_parameter);
    EXPECT_EQ(session().last_error(), "Hosted bootstrap context is incomplete");
    EXPECT_EQ(session().connection_status(), 0);
    EXPECT_EQ(session().unique_id(), 0);
    EXPECT_TRUE(session().peer_slots().empty());
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_TRUE(hosted->contexts.empty());
    // Only the worker of the first connect was ever started.
    EXPECT_EQ(workers->started, 1);
}

// The name lambda turns each case's name into the test's suffix; "Nothing" is a default context
// with every field empty.
INSTANTIATE_TEST_SUITE_P(MultiplayerSession, IncompleteBootstrapTest,
                         ::testing::Values(IncompleteBootstrapCase{"NoTicket", {"", "https://b.example.test", "s"}},
                                           IncompleteBootstrapCase{"NoEndpoint", {"t", "", "s"}},
                                           IncompleteBootstrapCase{"NoSecret", {"t", "https://b.example.test", ""}},
                                           IncompleteBootstrapCase{"Nothing", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InvalidDescriptorCase {
    const char* name;
    std::string json;
    const char* error;
};

void PrintTo(const InvalidDescriptorCase& value, std::ostream* out) { *out << value.name; }

class InvalidDescriptorTest : public MultiplayerSessionTest,
                              public ::testing::WithParamInterface<InvalidDescriptorCase> {};

TEST_P(InvalidDescriptorTest, IsRefusedWithTheParsersText) {
    // The descriptor is parsed on the caller's thread, so a bad one is refused before any worker
    // or transport exists.
    EXPECT_EQ(session().connect_from_test_context(GetParam().json, "me"), MultiplayerResult::invalid_parameter);
    EXPECT_EQ(session().last_error(), GetParam().error);
    EXPECT_EQ(session().connection_status(), 0);
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(workers->started, 0);
    EXPECT_EQ(tcp->created, 0);
}

// The cases show the order of checks: JSON syntax, then the version, then whether a TCP transport
// is offered; "NoTcp" has a valid version 1 but offers only rawUdp.
INSTANTIATE_TEST_SUITE_P(
    MultiplayerSession, InvalidDescriptorTest,
    ::testing::Values(
        InvalidDescriptorCase{"NotJson", "{not json", "INVALID_DATA_PLANE_DESCRIPTOR"},
        InvalidDescriptorCase{"Empty", "", "INVALID_DATA_PLANE_DESCRIPTOR"},
        InvalidDescriptorCase{"Version2", R"({"version":2})", "UNSUPPORTED_DATA_PLANE_DESCRIPTOR_VERSION"},
        InvalidDescriptorCase{"NoTcp", R"({"version":1,"token":"t","expiresAtUnixMs":1,"transports":{"rawUdp":{}}})",
                              "TCP_DATA_PLANE_UNAVAILABLE"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the worker's failures --------------------------------------------------

struct WorkerFailureCase {
    const char* name;
    bool hosted;
    std::function<void(TransportScript& tcp, TransportScript& udp, HostedScript& hosted)> setup;
    const char* error;
};

void PrintTo(const WorkerFailureCase& value, std::ostream* out) { *out << value.name; }

class WorkerFailureTest : public MultiplayerSessionTest, public ::testing::WithParamInterface<WorkerFailureCase> {};

TEST_P(WorkerFailureTest, ReportsConnectionFailedWithItsText) {
    const WorkerFailureCase& failure = GetParam();
    // Set for every case so that hosted cases get a descriptor to connect to; test-context cases
    // leave it unused.
    hosted->descriptor = hosted_descriptor();
    failure.setup(*tcp, *udp, *hosted);
    ASSERT_EQ(failure.hosted ? start_hosted_connect() : start_test_connect("me"), MultiplayerResult::ok);

    const Event event = poll_one_event();
    EXPECT_EQ(event.kind, Kind::connection_failed) << describe(event);
    EXPECT_EQ(event.message, failure.error);
    EXPECT_EQ(session().last_error(), failure.error);
    EXPECT_EQ(session().connection_status(), 0);
    if (failure.hosted) {
        // Only hosted cases have a hosted session to close; at least one close is required because
        // connect also closes at its start.
        EXPECT_GE(hosted->closes, 1) << "a failed hosted connect closes the hosted session";
    }
    // Nothing is sent and nothing more is reported for a connection that never came up.
    session().poll();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_TRUE(tcp->sent.empty());
    // With no connection up, send_packet() refuses instead of queuing.
    EXPECT_EQ(session().send_packet(0, {1}, 2), SendPacketResult::invalid_parameter);
}

// Reported when the UDP handshake's slot metadata disagrees with what TCP agreed on: envelope
// version, player slot, host slot or roster.
constexpr char kMismatch[] = "DataPlaneEnvelope V1 slot metadata does not match";
// Reported when the two transports agree but the agreed slots and roster break the session's
// roster rules.
constexpr char kRosterInvalid[] = "Data-plane player slot metadata is invalid";

INSTANTIATE_TEST_SUITE_P(
    MultiplayerSession, WorkerFailureTest,
    ::testing::Values(
        WorkerFailureCase{"TcpConnect", false,
                          [](TransportScript& tcp, TransportScript&, HostedScript&) {
                              tcp.connect_ok = false;
                              tcp.connect_error = "TCP_HANDSHAKE_REJECTED";
                          },
                          "TCP_HANDSHAKE_REJECTED"},
        WorkerFailureCase{"UdpConnect", false,
                          [](TransportScript&, TransportScript& udp, HostedScript&) {
                              udp.connect_ok = false;
                              udp.connect_error = "UDP handshake timed out";
                          },
                          "UDP handshake timed out"},
        WorkerFailureCase{"TransportWithoutText", false,
                          [](TransportScript& tcp, TransportScript&, HostedScript&) { tcp.connect_ok = false; },
                          "ZEQ multiplayer connection failed"},
        WorkerFailureCase{"HostedConnect", true,
                          [](TransportScript&, TransportScript&, HostedScript& hosted) {
                              hosted.connect_ok = false;
                              hosted.connect_error = "LAUNCH_TICKET_EXPIRED";
                          },
                          "LAUNCH_TICKET_EXPIRED"},
        WorkerFailureCase{"HostedTransport", true,
                          [](TransportScript&, TransportScript& udp, HostedScript&) {
                              udp.connect_ok = false;
                              udp.connect_error = "UDP_TOKEN_REJECTED";
                          },
                          "UDP_TOKEN_REJECTED"},
        WorkerFailureCase{"NoEnvelopeVersion", false,
                          [](TransportScript& tcp, TransportScript& udp, HostedScript&) {
                              // Both transports agree on 0 here and it is still refused, so
                              // agreement alone is not enough; the version itself must be one the
                              // session accepts.
                              tcp.envelope_version = 0;
                              udp.envelope_version = 0;
                          },
                          kMismatch},
        WorkerFailureCase{"UdpOtherVersion", false,
                          [](TransportScript&, TransportScript& udp, HostedScript&) { udp.envelope_version = 2; },
                          kMismatch},
        WorkerFailureCase{"UdpOtherPlayerSlot", false,
                          [](TransportScript&, TransportScript& udp, HostedScript&) { udp.player_slot = 3; },
                          kMismatch},
        WorkerFailureCase{"UdpOtherHostSlot", false,
                          [](TransportScript&, TransportScript& udp, HostedScript&) { udp.host_slot = 2; }, kMismatch},
        WorkerFailureCase{"UdpRosterOtherSlot", false,
                          [](TransportScript&, TransportScript& udp, HostedScript&) {
                              // Same length as TCP's roster, but the third entry has slot 4
                              // instead of 3.
                              udp.roster = {{"host", 1}, {"me", 2}, {"peer", 4}};
                          },
                          kMismatch},
        WorkerFailureCase{"UdpRosterLonger", false,
                          [](TransportScript&, TransportScript& udp, HostedScript&) {
                              // A roster that only adds an entry at the end is still a mismatch,
                              // so the comparison covers length as well as content.
                              udp.roster.push_back({"late", 4});
                          },
                          kMismatch},
        WorkerFailureCase{"HostedMismatch", true,
                          [](TransportScript&, TransportScript& udp, HostedScript&) {
                              // The same mismatch check applies after a hosted redemption.
                              udp.roster = {{"host", 1}, {"me", 2}};
                          },
                          kMismatch}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the roster check -------------------------------------------------------

struct RosterCase {
    const char* name;
    bool hosted;
    std::string player_id;  // the test context's, or the hosted descriptor's
    uint8_t player_slot;
    uint8_t host_slot;
    std::vector<SlotAssignment> roster;
    bool connects;
};

void PrintTo(const RosterCase& value, std::ostream* out) { *out << value.name; }

class RosterTest : public MultiplayerSessionTest, public ::testing::WithParamInterface<RosterCase> {};

TEST_P(RosterTest, DecidesWhetherTheConnectionComesUp) {
    const RosterCase& roster = GetParam();
    // Both transports agree, so only the roster check itself can refuse.
    for (TransportScript* script : {tcp.get(), udp.get()}) {
        // Both transports get the same values, so the mismatch check passes and only the roster
        // check can refuse.
        script->player_slot = roster.player_slot;
        script->host_slot = roster.host_slot;
        script->roster = roster.roster;
    }
    // For hosted cases the player id comes from this descriptor; for test-context cases it is the
    // one passed to start_test_connect.
    hosted->descriptor = hosted_descriptor(roster.player_id);
    ASSERT_EQ(roster.hosted ? start_hosted_connect() : start_test_connect(roster.player_id), MultiplayerResult::ok);

    const Event event = poll_one_event();
    if (roster.connects) {
        EXPECT_EQ(event.kind, Kind::connected) << describe(event);
        EXPECT_EQ(event.peer, roster.player_slot);
        EXPECT_EQ(session().connection_status(), 2);
        return;
    }
    EXPECT_EQ(event.kind, Kind::connection_failed) << describe(event);
    EXPECT_EQ(event.message, kRosterInvalid);
    EXPECT_EQ(session().last_error(), kRosterInvalid);
    EXPECT_EQ(session().connection_status(), 0);
    EXPECT_GE(tcp->closes, 1);
    EXPECT_GE(udp->closes, 1);
    EXPECT_EQ(session().send_packet(0, {1}, 0), SendPacketResult::invalid_parameter);
}

// The host holds slot 1, the local player "me" slot 2 and one other player slot 3.
const std::vector<SlotAssignment> kRoom{{"host", 1}, {"me", 2}, {"peer", 3}};

// Together the cases give the rules: own slot non-zero and present in the roster, host slot
// exactly 1, slot 1 present, player ids unique and non-empty, slots unique within 1..64 (64
// passes, 0 and 65 fail), and the own id compared byte for byte; a test context without an id
// skips that comparison, a hosted connect never does.
INSTANTIATE_TEST_SUITE_P(
    MultiplayerSession, RosterTest,
    ::testing::Values(
        RosterCase{"Valid", false, "me", 2, 1, kRoom, true}, RosterCase{"ValidHosted", true, "me", 2, 1, kRoom, true},
        RosterCase{"ValidAsHost", false, "host", 1, 1, kRoom, true},
        RosterCase{
            "TestContextWithoutPlayerIdSkipsTheComparison", false, "", 2, 1, {{"host", 1}, {"whoever", 2}}, true},
        RosterCase{"TestContextPlayerIdMismatch", false, "someone-else", 2, 1, kRoom, false},
        RosterCase{"PlayerIdComparedByteForByte", false, "Me", 2, 1, kRoom, false},
        RosterCase{"HostedPlayerIdMismatch", true, "peer", 2, 1, kRoom, false},
        RosterCase{"HostedAlwaysCompares", true, "", 2, 1, kRoom, false},
        RosterCase{"NoOwnSlot", false, "me", 0, 1, kRoom, false},
        RosterCase{"HostNotSlot1", false, "me", 2, 2, kRoom, false},
        RosterCase{"OwnSlotNotInRoster", false, "me", 4, 1, kRoom, false},
        RosterCase{"NoSlot1InRoster", false, "me", 2, 1, {{"me", 2}, {"peer", 3}}, false},
        RosterCase{"DuplicatePlayerId", false, "me", 2, 1, {{"host", 1}, {"me", 2}, {"me", 3}}, false},
        RosterCase{"DuplicateSlot", false, "me", 2, 1, {{"host", 1}, {"me", 2}, {"peer", 2}}, false},
        RosterCase{"EmptyPlayerId", false, "me", 2, 1, {{"host", 1}, {"me", 2}, {"", 3}}, false},
        RosterCase{"Slot0", false, "me", 2, 1, {{"host", 1}, {"me", 2}, {"peer", 0}}, false},
        RosterCase{"Slot65", false, "me", 2, 1, {{"host", 1}, {"me", 2}, {"peer", 65}}, false},
        RosterCase{"Slot64", false, "me", 2, 1, {{"host", 1}, {"me", 2}, {"peer", 64}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- starting and stopping the worker ---------------------------------------

TEST_F(MultiplayerSessionTest, WorkerThatCannotStartFailsTheConnectAtOnce) {
    workers->refuse = true;
    // A launcher that refuses fails the connect synchronously with connection_error; no event is
    // queued for poll().
    EXPECT_EQ(session().connect_from_test_context(descriptor_json(), "me"), MultiplayerResult::connection_error);
    EXPECT_EQ(session().connection_status(), 0);
    EXPECT_EQ(session().last_error(), "ZEQ multiplayer connect worker could not be started");
    session().poll();
    EXPECT_TRUE(recorder.events.empty());

    EXPECT_EQ(session().connect_from_bootstrap(kBootstrap), MultiplayerResult::connection_error);
    EXPECT_EQ(session().connection_status(), 0);
    // The ticket is not redeemed, since redeeming happens on the worker that never started.
    EXPECT_TRUE(hosted->contexts.empty());

    // Nothing is left behind that would refuse the next attempt.
    workers->refuse = false;
    // A successful connect here shows that the refused start left no state that would report
    // already_in_use.
    connect_test_context();
}

TEST_F(MultiplayerSessionTest, CloseDuringBlockedHostedConnectReturnsPromptly) {
    hosted->block_connect = true;
    ASSERT_EQ(session().connect_from_bootstrap(kBootstrap), MultiplayerResult::ok);
    ASSERT_TRUE(hosted->wait_in_connect());

    const auto started = std::chrono::steady_clock::now();
    // close() has to cancel the hosted connect and wait for the worker to end before it returns.
    session().close();
    const auto took = std::chrono::steady_clock::now() - started;
    // Without the cancel the fake would hold the worker for 10 s.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(hosted->cancels, 1);
    EXPECT_EQ(session().connection_status(), 0);
    EXPECT_TRUE(recorder.events.empty()) << "close() reports nothing";
    // The cancelled hosted connect never reaches the transport stage, so no TCP transport is
    // created.
    EXPECT_EQ(tcp->created, 0) << "a closed connect goes no further";

    // close() itself reports nothing; the failure with "Connection closed" arrives on the next
    // poll().
    const Event event = poll_one_event();
    EXPECT_EQ(event.kind, Kind::connection_failed);
    EXPECT_EQ(event.message, "Connection closed");
    EXPECT_EQ(session().connection_status(), 0);
}

TEST_F(MultiplayerSessionTest, CloseDuringBlockedTransportConnectRaisesTheBoundCancel) {
    udp->block_connect = true;
    ASSERT_EQ(session().connect_from_test_context(descriptor_json(), "me"), MultiplayerResult::ok);
    ASSERT_TRUE(udp->wait_in_connect());
    ++workers_expected;

    const auto started = std::chrono::steady_clock::now();
    session().close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // The cancel passed into the UDP connect is the one close() raised, which is what unblocks the
    // fake.
    EXPECT_TRUE(udp->cancel_passed);
    EXPECT_TRUE(udp->cancel_seen);

    const Event event = poll_one_event();
    EXPECT_EQ(event.kind, Kind::connection_failed);
    EXPECT_EQ(event.message, "Connection closed");

    // The cancel does not outlive its connect.
    udp->block_connect = false;
    // A fresh connect succeeding shows the raised cancel was not left set for later connects.
    connect_test_context();
    EXPECT_EQ(session().unique_id(), 2);
}

TEST_F(MultiplayerSessionTest, CloseAfterSuccessfulWorkerReportsTheConnectAsFailed) {
    ASSERT_EQ(start_test_connect(), MultiplayerResult::ok);
    // close() lands after the worker has succeeded but before poll() took its result, so the
    // handed-over transports are the ones being closed.
    session().close();
    EXPECT_GE(tcp->closes, 1) << "the handed-over transports are closed";
    EXPECT_GE(udp->closes, 1);
    // The worker had succeeded, but its transports are gone.
    const Event event = poll_one_event();
    EXPECT_EQ(event.kind, Kind::connection_failed);
    // With the transports closed, the success taken by poll() no longer passes the roster check
    // and is reported with that text.
    EXPECT_EQ(event.message, kRosterInvalid);
    EXPECT_EQ(session().connection_status(), 0);
    EXPECT_EQ(session().send_packet(0, {1}, 0), SendPacketResult::invalid_parameter);
}

TEST_F(MultiplayerSessionTest, NewConnectNeverSeesTheResultOfAnOlderWorker) {
    tcp->connect_ok = false;
    tcp->connect_error = "old attempt failed";
    ASSERT_EQ(start_test_connect(), MultiplayerResult::ok);
    // The old failure is dropped here; nothing from that worker may reach the recorder or
    // last_error() once a new connect starts.
    session().close();  // joins the finished worker; its result is not taken

    tcp->connect_ok = true;
    connect_test_context();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_NE(session().last_error(), "old attempt failed");
}

}  // namespace
}  // namespace zeq::network::testing
