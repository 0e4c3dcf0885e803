// The real zeq-desktop-sim program, reached over the real pipe with raw frames.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop_codec.h"
#include "desktop/desktop_frame.h"
#include "desktop_session.pb.h"
#include "desktop_sim_test_support.h"

namespace zeq::desktop_sim::testing {
namespace {

namespace pb = velto::desktop::sdk::session;
using zeq::desktop::DesktopServerMessage;
using zeq::desktop::DesktopServerMessageKind;

// Every wait on the child process or its pipe is bounded by this, so a sim that hangs fails the
// test instead of stalling the run.
constexpr int kDeadlineMs = 10000;

// Serializes the message and wraps it with the desktop frame encoder, giving the exact bytes a
// client writes to the pipe.
std::vector<uint8_t> frame(const google::protobuf::Message& message) {
    const std::string bytes = message.SerializeAsString();
    return zeq::desktop::encode_desktop_frame(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Attach request with protocol version "1"; the executable path comes back in the attached
// session, which the first test checks.
std::vector<uint8_t> attach_frame(uint32_t app_id) {
    pb::DesktopSessionClientMessage message;
    auto* attach = message.mutable_attach();
    attach->set_protocol_version("1");
    attach->set_app_id(app_id);
    attach->set_executable_path("/games/demo/demo");
    attach->set_process_id(321);
    return frame(message);
}

// The command type is given as a number and cast to the enum, so tests can send any value. The
// content always carries an eventId.
std::vector<uint8_t> command_frame(const std::string& request_id, int32_t type, const std::string& key) {
    pb::DesktopSessionClientMessage message;
    auto* command = message.mutable_command();
    command->set_request_id(request_id);
    command->set_command(static_cast<pb::DesktopSessionCommandType>(type));
    command->set_string_value(key);
    command->set_content_json("{\"eventId\":\"e-1\"}");
    return frame(message);
}

// A missing file reads as an empty string rather than throwing, so a log check against it simply
// fails.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fixture with a private area for the endpoint and files, and the sim process launched into it;
// tests call start, or launch by hand, before connecting.
class DesktopSimProcess : public ::testing::Test {
protected:
    // ASSERT_TRUE in a void helper returns only from the helper, so a test keeps running after a
    // failed start and fails at its first connect.
    void start(std::vector<std::string> extra_args = {}) {
        ASSERT_TRUE(area_.ok());
        Launch launch;
        launch.program = sim_program_path();
        launch.args = {"--endpoint", area_.endpoint()};
        launch.args.insert(launch.args.end(), extra_args.begin(), extra_args.end());
        launch.log_path = area_.file("sim.log");
        std::string error;
        ASSERT_TRUE(sim_.start(launch, error)) << launch.program << ": " << error;
    }

    // Connects a new client; the first connection also waits for the sim to listen.
    void connect(RawClient& client) {
        ASSERT_TRUE(client.connect(area_.endpoint(), kDeadlineMs)) << "sim log:\n" << log();
    }

    // Reads one frame and decodes it with the library's codec. On a timeout or close the EXPECT
    // fails and a default message is returned.
    DesktopServerMessage receive(RawClient& client) {
        std::vector<uint8_t> payload;
        DesktopServerMessage message;
        const RawClient::Read read = client.read_frame(payload, kDeadlineMs);
        EXPECT_EQ(read, RawClient::Read::frame) << "sim log:\n" << log();
        zeq::desktop::SdkError error;
        // The decode is tried only when a frame was read, so a failed read is reported once, not
        // twice.
        EXPECT_TRUE(read != RawClient::Read::frame ||
                    zeq::desktop::decode_server_message(payload.data(), payload.size(), message, error))
            << error.message;
        return message;
    }

    // Passes only when the sim hung up; a frame arriving or the deadline passing both fail.
    void expect_closed(RawClient& client) {
        std::vector<uint8_t> payload;
        EXPECT_EQ(client.read_frame(payload, kDeadlineMs), RawClient::Read::closed) << "sim log:\n" << log();
    }

    // The log file is read again on every call, so it holds whatever the sim has written so far.
    std::string log() const { return read_text(area_.file("sim.log")); }

    PrivateArea area_;
    SimProcess sim_;
};

// Runs one sim with several clients at once: attach and unlock on the first, two more connections
// ended by bad input, then the first still answering and a fresh client seeing the unlock already
// made.
TEST_F(DesktopSimProcess, AttachUnlockAndRecoveryFromBadFrames) {
    start();
    RawClient first;
    connect(first);
    ASSERT_TRUE(first.write(attach_frame(4242)));
    DesktopServerMessage message = receive(first);
    ASSERT_EQ(message.kind, DesktopServerMessageKind::attached);
    EXPECT_EQ(message.session.desktop_protocol_version, "1");
    EXPECT_EQ(message.session.app_id, 4242u);
    EXPECT_EQ(message.session.validated_executable_path, "/games/demo/demo");
    EXPECT_TRUE(message.session.capabilities.at(1));

    // Quotes and non-ASCII bytes in the id show that it comes back byte for byte through the real
    // pipe.
    const std::string request_id = "unlock \"1\" \xe2\x9c\x93";
    ASSERT_TRUE(first.write(command_frame(request_id, 2, "first-win")));
    message = receive(first);
    ASSERT_EQ(message.kind, DesktopServerMessageKind::command_result);
    EXPECT_EQ(message.result.request_id, request_id);
    EXPECT_TRUE(message.result.success);
    EXPECT_NE(message.result.content_json.find("\"newlyUnlocked\":true"), std::string::npos);

    // A payload that does not parse ends that connection only.
    RawClient garbage;
    connect(garbage);
    // The frame header is valid but the payload is not a client message, so the sim drops this
    // connection and no other.
    ASSERT_TRUE(garbage.write(zeq::desktop::encode_desktop_frame({0x0A, 0x05, 'z'})));
    expect_closed(garbage);

    // So does a frame header with length 0.
    RawClient empty_frame;
    connect(empty_frame);
    // Four zero bytes make a header announcing length 0, which counts as an invalid frame length.
    ASSERT_TRUE(empty_frame.write({0, 0, 0, 0}));
    expect_closed(empty_frame);

    // The first client still works, and a new one shares the achievements.
    ASSERT_TRUE(first.write(command_frame("ping-1", 1, "")));
    EXPECT_EQ(receive(first).result.request_id, "ping-1");
    RawClient later;
    connect(later);
    ASSERT_TRUE(later.write(attach_frame(4242)));
    EXPECT_EQ(receive(later).kind, DesktopServerMessageKind::attached);
    ASSERT_TRUE(later.write(command_frame("again", 2, "first-win")));
    message = receive(later);
    EXPECT_EQ(message.result.request_id, "again");
    // false because the store is shared across connections of the same default user and app.
    EXPECT_NE(message.result.content_json.find("\"newlyUnlocked\":false"), std::string::npos);

    int exit_code = -1;
    EXPECT_TRUE(sim_.stop(kDeadlineMs, exit_code));
    const std::string text = log();
    EXPECT_NE(text.find("conn 1: attach request"), std::string::npos) << text;
    // Log lines number connections from 1; the garbage client is the second to connect, so it
    // appears as conn 2.
    EXPECT_NE(text.find("conn 2: received a frame that is not a client message"), std::string::npos) << text;
}

// Scenario lines apply by connection number: connection 1 refuses the attach, connection 2 is
// closed after attaching, and connection 3 holds back the result of its first command by 300 ms.
TEST_F(DesktopSimProcess, FollowsAScenarioFilePerConnection) {
    ASSERT_TRUE(area_.ok());
    const std::string scenario = area_.file("scenario.txt");
    {
        std::ofstream out(scenario);
        out << "# refuse the first client, hang up on the second after attaching\n"
               "on connection 1 attach error FORBIDDEN channel 'Not allowed here'\n"
               "on connection 2 after 0 ms close\n"
               "on connection 3 result 1 delay 300\n";
    }
    // The --directive line is added to the scenario file's lines and gives connection 3 an
    // anti-addiction push after its first command.
    start({"--scenario", scenario, "--directive", "on connection 3 after 1 commands anti-addiction"});

    RawClient refused;
    connect(refused);
    ASSERT_TRUE(refused.write(attach_frame(5)));
    DesktopServerMessage message = receive(refused);
    ASSERT_EQ(message.kind, DesktopServerMessageKind::error);
    EXPECT_EQ(message.error.code, "FORBIDDEN");
    EXPECT_EQ(message.error.message, "Not allowed here");
    EXPECT_FALSE(message.error.retryable);
    refused.close();

    RawClient dropped;
    connect(dropped);
    ASSERT_TRUE(dropped.write(attach_frame(5)));
    EXPECT_EQ(receive(dropped).kind, DesktopServerMessageKind::attached)
        << "what was sent before the close still arrives";
    // The close comes after the attach reply, so the reply is read first and only then the
    // hang-up.
    expect_closed(dropped);

    RawClient third;
    connect(third);
    ASSERT_TRUE(third.write(attach_frame(5)));
    EXPECT_EQ(receive(third).kind, DesktopServerMessageKind::attached);
    // Both commands in one write, so that they arrive together whatever the load.
    std::vector<uint8_t> both = command_frame("late", 1, "");
    const std::vector<uint8_t> second = command_frame("prompt", 1, "");
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(third.write(both));
    // The first command's reply is held back 300 ms, so "prompt", answered at once, overtakes it.
    EXPECT_EQ(receive(third).result.request_id, "prompt") << "the delayed result is overtaken";
    EXPECT_EQ(receive(third).result.request_id, "late");
    // The anti-addiction push, triggered by the first command, waits behind that command's delayed
    // result, so it arrives last.
    EXPECT_EQ(receive(third).kind, DesktopServerMessageKind::anti_addiction_changed);
}

// A second sim started on an endpoint the first is serving exits with code 1, and the first keeps
// serving its client.
TEST_F(DesktopSimProcess, ASecondSimulatorDoesNotTakeOverAServedPipe) {
    start();
    RawClient client;
    connect(client);  // the first one serves now

    SimProcess second;
    // Launch is filled by position: program, arguments, two fields left empty, then the log path.
    Launch launch{sim_program_path(), {"--endpoint", area_.endpoint()}, "", {}, area_.file("second.log")};
    std::string error;
    ASSERT_TRUE(second.start(launch, error)) << error;
    int exit_code = -1;
    ASSERT_TRUE(second.wait_exit(kDeadlineMs, exit_code)) << read_text(area_.file("second.log"));
    EXPECT_EQ(exit_code, 1);

    ASSERT_TRUE(client.write(attach_frame(9)));
    EXPECT_EQ(receive(client).kind, DesktopServerMessageKind::attached) << "the first one still serves";
}

// A directive naming an unknown action makes the sim exit with code 2 before serving, and the log
// names the action.
TEST_F(DesktopSimProcess, RejectsABadScenarioBeforeServing) {
    ASSERT_TRUE(area_.ok());
    start({"--directive", "after 10 ms explode"});
    int exit_code = -1;
    ASSERT_TRUE(sim_.wait_exit(kDeadlineMs, exit_code));
    EXPECT_EQ(exit_code, 2);
    EXPECT_NE(log().find("unknown action \"explode\""), std::string::npos) << log();
}

}  // namespace
}  // namespace zeq::desktop_sim::testing
