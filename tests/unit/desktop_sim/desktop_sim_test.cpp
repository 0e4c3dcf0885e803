// The desktop simulator's logic, driven without pipes or clocks.

#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "desktop/desktop_codec.h"
#include "desktop/desktop_editions.h"
#include "desktop/desktop_frame.h"
#include "desktop_session.pb.h"
#include "desktop_sim/achievement_store.h"
#include "desktop_sim/frame_assembler.h"
#include "desktop_sim/json_text.h"
#include "desktop_sim/scenario.h"
#include "desktop_sim/session_handler.h"
#include "desktop_sim/sim_config.h"
#include "desktop_sim/sim_log.h"
#include "desktop_sim/sim_options.h"

namespace zeq::desktop_sim {
namespace {

namespace pb = velto::desktop::sdk::session;
using zeq::desktop::DesktopServerMessage;
using zeq::desktop::DesktopServerMessageKind;
using zeq::desktop::SdkError;

// Runs during static initialization and silences the sim log for the whole test binary; the comma
// expression lets a call initialize a constant.
const bool kQuietLog = (set_sim_log_enabled(false), true);

// --- options ----------------------------------------------------------------

TEST(DesktopSimOptions, ParsesFlagsAndRejectsMistakes) {
    // Each case lists its arguments and then either the expected parsed fields or a fragment of
    // the expected error; the fields are compared only when ok is true.
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string error_part;  // when !ok
        std::string environment;
        std::string endpoint;
        std::string protocol_version;
        size_t capability_count;
        uint32_t required_app_id;
    } cases[] = {
        {{}, true, "", "prod", "", "1", 8, 0},
        {{"--env", "dev"}, true, "", "dev", "", "1", 8, 0},
        {{"--env=preview", "--endpoint", "/run/x.sock"}, true, "", "preview", "/run/x.sock", "1", 8, 0},
        {{"--protocol-version", ""}, true, "", "prod", "", "", 8, 0},
        {{"--protocol-version=2"}, true, "", "prod", "", "2", 8, 0},
        {{"--capabilities", "achievements, user_context"}, true, "", "prod", "", "1", 2, 0},
        {{"--capabilities=none"}, true, "", "prod", "", "1", 0, 0},
        {{"--app-id", "4294967295"}, true, "", "prod", "", "1", 8, 4294967295u},
        {{"--env", "staging"}, false, "--env takes prod, preview or dev", "", "", "", 0, 0},
        {{"--app-id", "0"}, false, "--app-id needs a number", "", "", "", 0, 0},
        {{"--app-id", "4294967296"}, false, "--app-id needs a number", "", "", "", 0, 0},
        {{"--app-id", "-3"}, false, "--app-id needs a number", "", "", "", 0, 0},
        {{"--capabilities", "achievements,telepathy"}, false, "unknown capability \"telepathy\"", "", "", "", 0, 0},
        {{"--capabilities", "achievements,,share"}, false, "empty capability name", "", "", "", 0, 0},
        {{"--bogus"}, false, "unknown option --bogus", "", "", "", 0, 0},
        {{"--endpoint"}, false, "--endpoint needs a value", "", "", "", 0, 0},
        {{"--endpoint="}, false, "--endpoint needs a name", "", "", "", 0, 0},
        {{"serve"}, false, "unexpected argument \"serve\"", "", "", "", 0, 0},
    };
    // With no arguments the defaults are prod, an empty endpoint, protocol version "1", eight
    // capabilities and required app id 0. --app-id takes 4294967295 but rejects 0, 4294967296 and
    // -3.
    for (const auto& c : cases) {
        SimOptions options;
        std::string error;
        const bool ok = parse_sim_options(c.args, options, error);
        const std::string context = ::testing::PrintToString(c.args);
        // ASSERT stops at the first case whose success differs, since comparing fields or errors
        // would then mean nothing.
        ASSERT_EQ(ok, c.ok) << context << " error: " << error;
        if (!ok) {
            // Only a fragment of the error is matched, so longer wording does not break the test.
            EXPECT_NE(error.find(c.error_part), std::string::npos) << context << " error: " << error;
            continue;
        }
        EXPECT_EQ(options.environment, c.environment) << context;
        EXPECT_EQ(options.endpoint, c.endpoint) << context;
        EXPECT_EQ(options.config.protocol_version, c.protocol_version) << context;
        EXPECT_EQ(options.config.capabilities.size(), c.capability_count) << context;
        EXPECT_EQ(options.config.required_app_id, c.required_app_id) << context;
    }
}

// --directive can be repeated, in the "--flag value" or the "--flag=value" form, and the
// directives keep their order. --help still lets parsing succeed.
TEST(DesktopSimOptions, HelpAndRepeatableDirectives) {
    SimOptions options;
    std::string error;
    ASSERT_TRUE(
        parse_sim_options({"--directive", "attach silence", "--directive=after 5 ms close", "--help"}, options, error));
    EXPECT_TRUE(options.show_help);
    EXPECT_EQ(options.directives, (std::vector<std::string>{"attach silence", "after 5 ms close"}));
    const std::string help = sim_help();
    // rfind at position 0 is a starts-with test: the help text must begin with the usage line and
    // a newline, and the usage is a single line.
    EXPECT_EQ(help.rfind(sim_usage() + "\n", 0), 0u) << "help starts with the one-line usage";
    EXPECT_EQ(sim_usage().find('\n'), std::string::npos);
}

// Only the last path component decides, with case ignored and an optional .exe, and both slash
// kinds split the path. Names with extra suffixes, a matching directory name or an empty name fall
// back to prod.
TEST(DesktopSimOptions, ProgramNameSelectsTheEdition) {
    const struct {
        const char* argv0;
        const char* environment;
    } cases[] = {
        {"Tovanis", "dev"},
        {"/opt/Tovanis/Tovanis", "dev"},
        {"C:\\Games\\Tovanis\\TOVANIS.EXE", "dev"},
        {"KestrovaPreview.exe", "preview"},
        {"/home/p/.local/share/KestrovaPreview/kestrovapreview", "preview"},
        {"Kestrova", "prod"},
        {"zeq-desktop-sim", "prod"},
        {"./Tovanis-old", "prod"},
        {"Tovanis.exe.bak", "prod"},
        {"/Tovanis/zeq-desktop-sim", "prod"},
        {"", "prod"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(environment_for_program(c.argv0), c.environment) << c.argv0;
    }
}

// The --endpoint flag wins, then the value passed as the second argument, then the named pipe of
// the edition.
TEST(DesktopSimOptions, ServedEndpointPrefersFlagThenVariableThenEdition) {
    SimOptions options;
    options.environment = "dev";
    EXPECT_EQ(served_endpoint(options, ""), "\\\\.\\pipe\\tovanis-desktop-sdk");
    EXPECT_EQ(served_endpoint(options, "from-variable"), "from-variable");
    options.endpoint = "from-flag";
    EXPECT_EQ(served_endpoint(options, "from-variable"), "from-flag");
    options.endpoint.clear();
    options.environment = "preview";
    EXPECT_EQ(served_endpoint(options, ""), "\\\\.\\pipe\\zeq-desktop-sdk-preview");
    options.environment = "prod";
    EXPECT_EQ(served_endpoint(options, ""), "\\\\.\\pipe\\zeq-desktop-sdk");
}

// --- scenario ---------------------------------------------------------------

TEST(DesktopSimScenario, RejectsMalformedLines) {
    // Each line must fail with a recognizable error. Command counts and connection numbers start
    // at 1, so "after 0 commands" and "on connection 0" are out of range.
    const struct {
        const char* line;
        const char* error_part;
    } cases[] = {
        {"attach", "expected: attach"},
        {"attach maybe", "unknown attach reply \"maybe\""},
        {"attach error FORBIDDEN", "expected: attach error CODE CATEGORY"},
        {"attach silence now", "unexpected \"now\""},
        {"after 10 seconds close", "expected \"ms\" or \"commands\""},
        {"after -1 ms close", "not a whole number"},
        {"after 0 commands close", "out of range"},
        {"after 99999999999 ms close", "out of range"},
        {"after 10 ms", "expected: after N ms|commands ACTION"},
        {"after 10 ms explode", "unknown action \"explode\""},
        {"after 1 commands error CODE", "expected: error CODE CATEGORY"},
        {"after 1 commands close now", "unexpected \"now\""},
        {"result x drop", "not a whole number"},
        {"result * delay", "expected: result N|* delay MS"},
        {"result 1 later", "unknown result mode \"later\""},
        {"result 1 fail", "expected: result N|* fail CODE"},
        {"protocol-version", "expected: protocol-version"},
        {"protocol-version 1 2", "unexpected \"2\""},
        {"capabilities telepathy", "unknown capability"},
        {"on connection 0 attach silence", "out of range"},
        {"on connection 2", "expected: on connection N DIRECTIVE"},
        {"on conn 2 attach silence", "expected: on connection N DIRECTIVE"},
        {"anti-addiction", "unknown directive \"anti-addiction\""},
        {"user 'unterminated", "unterminated quote"},
    };
    for (const auto& c : cases) {
        Scenario scenario;
        std::string error;
        EXPECT_FALSE(scenario.add_line(c.line, error)) << c.line;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.line << " -> " << error;
        // A rejected line must leave no partial rule behind.
        EXPECT_TRUE(scenario.empty()) << "a rejected line is not kept: " << c.line;
    }
}

// Lines without "on connection N" apply to every connection, and a later line for the same setting
// replaces an earlier one for the connections it covers.
TEST(DesktopSimScenario, PlansApplyPerConnectionAndLaterLinesWin) {
    Scenario scenario;
    std::string error;
    ASSERT_TRUE(
        scenario.add_text("# every connection\n"
                          "\n"
                          "result * delay 250\n"
                          "protocol-version ''\n"
                          "on connection 2 attach error FORBIDDEN channel 'Not  here'\n"
                          "on connection 2 protocol-version 7\n"
                          "on connection 3 result 2 drop\n"
                          "on connection 3 user u-3 acct-3 Third Player\n"
                          "on connection 3 capabilities achievements\n"
                          "after 1 commands anti-addiction '{\"a\": 1}'\n"
                          "on connection 1 after 40 ms error BUSY runtime try later\n",
                          "test.scenario", error))
        << error;

    // Connection 1 gets the global lines plus its own: the empty protocol version from '' and two
    // timed actions in file order, the anti-addiction action first and then the 40 ms error.
    const ConnectionPlan one = scenario.plan_for(1);
    EXPECT_EQ(one.attach_reply, AttachReply::attached);
    ASSERT_TRUE(one.protocol_version.has_value());
    EXPECT_EQ(*one.protocol_version, "");
    ASSERT_EQ(one.actions.size(), 2u);
    EXPECT_EQ(one.actions[0].trigger, TimedAction::Trigger::after_commands);
    EXPECT_EQ(one.actions[0].action.kind, ScenarioAction::Kind::anti_addiction);
    EXPECT_EQ(one.actions[0].action.first, "{\"a\": 1}");
    // Given one quoted word, anti-addiction takes it as the status JSON and fills the event JSON
    // with a default.
    EXPECT_FALSE(one.actions[0].action.second.empty()) << "a default event JSON is filled in";
    EXPECT_EQ(one.actions[1].trigger, TimedAction::Trigger::after_ms);
    EXPECT_EQ(one.actions[1].amount, 40);
    // An error action splits into code, category and the rest of the line as its message: "BUSY
    // runtime try later" gives "BUSY", "runtime" and "try later".
    EXPECT_EQ(one.actions[1].action.first, "BUSY");
    EXPECT_EQ(one.actions[1].action.second, "runtime");
    EXPECT_EQ(one.actions[1].action.third, "try later");
    // "result * delay 250" covers any command number, here the fifth.
    EXPECT_EQ(one.rule_for_command(5).mode, ResultRule::Mode::delay);
    EXPECT_EQ(one.rule_for_command(5).delay_ms, 250);

    const ConnectionPlan two = scenario.plan_for(2);
    // Connection 2's own "protocol-version 7" comes after the global '' line and wins; its only
    // action is the global anti-addiction one.
    EXPECT_EQ(two.attach_reply, AttachReply::error);
    EXPECT_EQ(two.error_code, "FORBIDDEN");
    EXPECT_EQ(two.error_message, "Not  here") << "a quoted word keeps its blanks";
    EXPECT_EQ(*two.protocol_version, "7");
    EXPECT_EQ(two.actions.size(), 1u);

    // Connection 3's "result 2 drop" replaces the global delay for its second command only, while
    // its first command is still delayed.
    const ConnectionPlan three = scenario.plan_for(3);
    EXPECT_EQ(three.rule_for_command(1).mode, ResultRule::Mode::delay);
    EXPECT_EQ(three.rule_for_command(2).mode, ResultRule::Mode::drop);
    // The user line takes the user id, then the account id, then the rest of the line as the
    // nickname.
    EXPECT_EQ(*three.user_id, "u-3");
    EXPECT_EQ(*three.account_id, "acct-3");
    EXPECT_EQ(*three.nickname, "Third Player");
    EXPECT_EQ(*three.capabilities, (CapabilitySet{1}));
    // A user set for connection 3 does not reach connection 1.
    EXPECT_FALSE(scenario.plan_for(1).user_id.has_value());
}

TEST(DesktopSimScenario, FileErrorsNameTheLine) {
    Scenario scenario;
    std::string error;
    EXPECT_FALSE(scenario.add_text("attach silence\n# fine\nafter x ms close\n", "s.txt", error));
    EXPECT_EQ(error.rfind("s.txt:3: ", 0), 0u) << error;
}

// --- JSON -------------------------------------------------------------------

TEST(DesktopSimJson, ReadsTopLevelMembersAndRejectsMalformedText) {
    // The parser accepts one JSON object as the whole text. Failing cases include leading zeros, a
    // bare decimal point, bad escapes, lone surrogates, raw control characters, trailing commas,
    // trailing text and single quotes.
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"{}", true},
        {"  { \"a\" : 1 , \"b\":[1,{\"c\":null}], \"d\":{} }\n", true},
        {"{\"a\":-0.5e+2,\"b\":true,\"c\":false,\"d\":null,\"e\":\"x\"}", true},
        {"", false},
        {"[]", false},
        {"{", false},
        {"{\"a\"}", false},
        {"{\"a\":}", false},
        {"{\"a\":1,}", false},
        {"{\"a\":01}", false},
        {"{\"a\":1.}", false},
        {"{\"a\":-}", false},
        {"{\"a\":tru}", false},
        {"{\"a\":\"unterminated}", false},
        {"{\"a\":\"bad \\q escape\"}", false},
        {"{\"a\":\"\\ud800 lone\"}", false},
        {"{\"a\":\"\\udc00\"}", false},
        {"{\"a\":\"\\u12\"}", false},
        {"{\"a\":\"raw\ncontrol\"}", false},
        {"{} {}", false},
        {"{'a':1}", false},
    };
    for (const auto& c : cases) {
        JsonObject members;
        std::string error;
        EXPECT_EQ(parse_json_object(c.text, members, error), c.ok) << c.text << " -> " << error;
        if (!c.ok) {
            // Each failure must also explain itself through error.
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }

    JsonObject members;
    std::string error;
    // Escapes decode to UTF-8 bytes, and the surrogate pair becomes a single four-byte sequence.
    ASSERT_TRUE(parse_json_object(
        "{\"progressValue\":0.25,\"eventId\":\"e\\\"\\u00e9\\ud83d\\ude00\",\"n\":{\"x\":1},\"b\":true}", members,
        error));
    EXPECT_EQ(members["progressValue"].kind, JsonMember::Kind::number);
    EXPECT_DOUBLE_EQ(members["progressValue"].number, 0.25);
    EXPECT_EQ(members["eventId"].text, "e\"\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(members["n"].kind, JsonMember::Kind::object);
    EXPECT_TRUE(members["b"].boolean);
    // Only top-level members go into the map. The nested object is recorded with kind object, and
    // its member x stays inside it.
    EXPECT_EQ(members.count("x"), 0u) << "nested members stay nested";
}

TEST(DesktopSimJson, NestingIsBounded) {
    // nested(d) builds d levels, the object plus d-1 arrays: nested(3) is {"a":[[0]]}. 64 levels
    // parse and 65 are refused.
    auto nested = [](int depth) {
        std::string text = "{\"a\":";
        for (int i = 1; i < depth; ++i) text += "[";
        text += "0";
        for (int i = 1; i < depth; ++i) text += "]";
        return text + "}";
    };
    JsonObject members;
    std::string error;
    EXPECT_TRUE(parse_json_object(nested(64), members, error)) << error;
    EXPECT_FALSE(parse_json_object(nested(65), members, error));
    // 100000 unclosed brackets must hit the depth limit long before the text runs out.
    EXPECT_FALSE(parse_json_object("{\"a\":" + std::string(100000, '['), members, error))
        << "deep input ends in an error, not in a stack overflow";
}

TEST(DesktopSimJson, WrittenTextReadsBack) {
    // The value holds a quote, backslash, slash, control characters and multibyte UTF-8, each of
    // which the writer must escape or pass through intact.
    const std::string awkward = std::string("q\"b\\s/\n\t\x01 \xc3\xa9", 13);
    const std::string text = JsonObjectWriter()
                                 .add_string("s", awkward)
                                 .add_number("third", 1.0 / 3.0)
                                 .add_number("big", 1e300)
                                 .add_number("nan", std::nan(""))
                                 .add_integer("i", -42)
                                 .add_bool("t", true)
                                 .add_raw("list", "[1,2]")
                                 .text();
    JsonObject members;
    std::string error;
    ASSERT_TRUE(parse_json_object(text, members, error)) << text << " -> " << error;
    EXPECT_EQ(members["s"].text, awkward);
    // Exact equality, not approximate, so the writer must print enough digits to restore the same
    // double.
    EXPECT_EQ(members["third"].number, 1.0 / 3.0) << "numbers round-trip exactly";
    EXPECT_EQ(members["big"].number, 1e300);
    // NaN has no JSON number form, so the writer emits null for it.
    EXPECT_EQ(members["nan"].kind, JsonMember::Kind::null);
    EXPECT_EQ(members["i"].number, -42);
    EXPECT_EQ(members["list"].kind, JsonMember::Kind::array);
    // Whole values are written without a fractional part: 3 becomes "3".
    EXPECT_EQ(json_number(0.5), "0.5");
    EXPECT_EQ(json_number(3), "3");
}

// --- achievement store --------------------------------------------------------

TEST(DesktopSimAchievements, KeptPerUserAndApp) {
    // State is kept separately for each user, app and achievement key, and unlock returns true
    // only the first time.
    AchievementStore store;
    EXPECT_TRUE(store.unlock("u1", 7, "first-win"));
    EXPECT_FALSE(store.unlock("u1", 7, "first-win")) << "a second unlock is not new";
    EXPECT_TRUE(store.unlock("u2", 7, "first-win")) << "another user has their own";
    EXPECT_TRUE(store.unlock("u1", 8, "first-win")) << "another app has its own";

    // Progress keeps the highest value reported: 0.6 and then 0.2 leaves 0.6. Reaching 1.0
    // unlocks, and 2.0 after that is no longer new.
    ProgressOutcome outcome = store.report_progress("u1", 7, "collector", 0.6);
    EXPECT_DOUBLE_EQ(outcome.progress, 0.6);
    EXPECT_FALSE(outcome.unlocked);
    outcome = store.report_progress("u1", 7, "collector", 0.2);
    EXPECT_DOUBLE_EQ(outcome.progress, 0.6) << "progress never moves back";
    outcome = store.report_progress("u1", 7, "collector", 1.0);
    EXPECT_TRUE(outcome.unlocked);
    EXPECT_TRUE(outcome.newly_unlocked);
    outcome = store.report_progress("u1", 7, "collector", 2.0);
    EXPECT_FALSE(outcome.newly_unlocked);

    // u1 in app 7 holds first-win and collector, so the count is 2. clear returns how many entries
    // it removed, and 0 the second time.
    EXPECT_EQ(store.count("u1", 7), 2u);
    EXPECT_EQ(store.clear("u1", 7), 2u);
    EXPECT_EQ(store.clear("u1", 7), 0u);
    AchievementState state;
    EXPECT_FALSE(store.find("u1", 7, "first-win", state));
    ASSERT_TRUE(store.find("u1", 8, "first-win", state)) << "clearing one app leaves the others";
    EXPECT_TRUE(state.unlocked);
    EXPECT_TRUE(store.find("u2", 7, "first-win", state));
}

// --- frame assembler -------------------------------------------------------------

std::vector<uint8_t> frame_of(const std::string& payload) {
    // Wraps raw bytes in a frame with the library's encoder.
    return zeq::desktop::encode_desktop_frame(std::vector<uint8_t>(payload.begin(), payload.end()));
}

// The same three frames must come out whether the stream arrives a byte at a time, in uneven
// chunks or all at once.
TEST(DesktopSimFrames, ReassemblesAnyChunking) {
    std::vector<uint8_t> stream = frame_of("first");
    // The 70000-byte payload spans many 4096-byte chunks and takes well over a thousand one-byte
    // feeds.
    const std::vector<uint8_t> second = frame_of(std::string(70000, 'x'));
    const std::vector<uint8_t> third = frame_of("3");
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), third.begin(), third.end());

    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(4096), stream.size()}) {
        FrameAssembler assembler;
        std::vector<std::vector<uint8_t>> frames;
        SdkError error;
        for (size_t pos = 0; pos < stream.size(); pos += chunk) {
            // The last chunk may be shorter than the others.
            const size_t take = std::min(chunk, stream.size() - pos);
            ASSERT_TRUE(assembler.feed(stream.data() + pos, take, frames, error)) << chunk;
        }
        ASSERT_EQ(frames.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(std::string(frames[0].begin(), frames[0].end()), "first");
        EXPECT_EQ(frames[1].size(), 70000u);
        EXPECT_EQ(std::string(frames[2].begin(), frames[2].end()), "3");
        // No partial frame may remain buffered after the whole stream has been fed.
        EXPECT_FALSE(assembler.mid_frame());
    }
}

TEST(DesktopSimFrames, RejectsOutOfRangeLengths) {
    const struct {
        uint32_t length;
        bool ok;
    } cases[] = {{0, false}, {16u * 1024u * 1024u, true}, {16u * 1024u * 1024u + 1u, false}, {0xFFFFFFFFu, false}};
    for (const auto& c : cases) {
        uint8_t header[4];
        zeq::desktop::encode_desktop_frame_header(c.length, header);
        FrameAssembler assembler;
        std::vector<std::vector<uint8_t>> frames;
        SdkError error;
        EXPECT_EQ(assembler.feed(header, sizeof(header), frames, error), c.ok) << c.length;
        EXPECT_TRUE(frames.empty());
        if (!c.ok) {
            EXPECT_EQ(error.message, "Desktop session frame length is invalid");
        } else {
            // An accepted header leaves the assembler waiting for its payload.
            EXPECT_TRUE(assembler.mid_frame()) << "the payload is still awaited";
        }
    }
}

// --- session handler -----------------------------------------------------------------

// What the handler sent, decoded with the library's own codec.
struct Sent {
    // A close action carries no frame, so nothing is decoded for it.
    bool close = false;
    // Set only when the header length matches the frame size and the payload parses as a server
    // message.
    bool decoded = false;
    std::vector<uint8_t> frame;
    DesktopServerMessage message;
    // Filled by whichever decoding step failed.
    SdkError decode_error;
};

// config, scenario and store are public so a test can adjust them before the first call to
// handler(), which builds the handler from them.
class SessionHarness {
public:
    // A fixed install root gives the attached session a known value to compare.
    SessionHarness() { config.install_root = "/opt/sim"; }

    void add(const std::string& line) {
        std::string error;
        ASSERT_TRUE(scenario.add_line(line, error)) << line << ": " << error;
    }

    // The handler is built on the first call, with that call's connection number; later calls
    // ignore the argument, so scenario lines and config changes must come first.
    SessionHandler& handler(int64_t connection = 1) {
        if (!handler_) {
            handler_ = std::make_unique<SessionHandler>(config, scenario.plan_for(connection), store, connection);
        }
        return *handler_;
    }

    // Hands the serialized message straight to on_frame without frame headers; now_ms is the
    // simulated clock.
    void send(const pb::DesktopSessionClientMessage& message, int64_t now_ms) {
        const std::string bytes = message.SerializeAsString();
        handler().on_frame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now_ms);
    }

    // Defaults are protocol "1" and app id 4242, which later expectations rely on.
    void attach(int64_t now_ms = 0, const std::string& protocol = "1", uint32_t app_id = 4242) {
        pb::DesktopSessionClientMessage message;
        auto* attach = message.mutable_attach();
        attach->set_protocol_version(protocol);
        attach->set_app_id(app_id);
        attach->set_executable_path("C:\\Games\\Demo\\demo.exe");
        attach->set_process_id(99);
        attach->set_sdk_version("0.1.4");
        send(message, now_ms);
    }

    void command(const std::string& request_id, int32_t type, const std::string& key, const std::string& content_json,
                 int64_t now_ms = 0) {
        pb::DesktopSessionClientMessage message;
        auto* command = message.mutable_command();
        command->set_request_id(request_id);
        command->set_command(static_cast<pb::DesktopSessionCommandType>(type));
        command->set_string_value(key);
        command->set_content_json(content_json);
        send(message, now_ms);
    }

    // Drains every action due at now_ms and decodes each frame with the library's header and
    // message decoders; a header whose length does not match the frame size leaves it undecoded.
    std::vector<Sent> take(int64_t now_ms) {
        std::vector<Sent> out;
        for (SimAction& action : handler().take_due(now_ms)) {
            Sent sent;
            sent.close = action.kind == SimAction::Kind::close;
            sent.frame = action.frame;
            if (!sent.close) {
                uint32_t length = 0;
                if (sent.frame.size() >= 4 &&
                    zeq::desktop::decode_desktop_frame_header(sent.frame.data(), length, sent.decode_error) &&
                    sent.frame.size() == 4u + length) {
                    sent.decoded = zeq::desktop::decode_server_message(sent.frame.data() + 4, length, sent.message,
                                                                       sent.decode_error);
                }
            }
            out.push_back(std::move(sent));
        }
        return out;
    }

    // The single decoded message due at `now_ms`.
    DesktopServerMessage only(int64_t now_ms = 0) {
        // Fails the test unless exactly one decodable message is due, and then returns an empty
        // message.
        std::vector<Sent> sent = take(now_ms);
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1 || !sent[0].decoded) {
            ADD_FAILURE() << "expected one decodable message";
            return DesktopServerMessage{};
        }
        return sent[0].message;
    }

    JsonObject result_json(const DesktopServerMessage& message) {
        JsonObject members;
        std::string error;
        // Fails the test when content_json is not a JSON object.
        EXPECT_TRUE(parse_json_object(message.result.content_json, members, error))
            << message.result.content_json << " -> " << error;
        return members;
    }

    SimConfig config;
    Scenario scenario;
    AchievementStore store;

private:
    std::unique_ptr<SessionHandler> handler_;
};

// Without scenario lines the sim fills in its defaults: account "sim-account-1", nickname "Sim
// Player" and a 32-character session id. Capabilities outside the configured set read false.
TEST(DesktopSimSession, AttachIsAnsweredWithTheSessionFields) {
    SessionHarness h;
    h.config.user_id = "player-9";
    h.config.capabilities = {1, 6};
    h.attach();
    const DesktopServerMessage message = h.only();
    ASSERT_EQ(message.kind, DesktopServerMessageKind::attached);
    const auto& session = message.session;
    EXPECT_EQ(session.desktop_protocol_version, "1");
    EXPECT_EQ(session.app_id, 4242u);
    EXPECT_EQ(session.validated_executable_path, "C:\\Games\\Demo\\demo.exe");
    EXPECT_EQ(session.user_id, "player-9");
    EXPECT_EQ(session.account_id, "sim-account-1");
    EXPECT_EQ(session.install_root, "/opt/sim");
    EXPECT_EQ(session.user_profile.nickname, "Sim Player");
    EXPECT_EQ(session.desktop_session_id.size(), 32u);
    EXPECT_TRUE(session.capabilities.at(1));
    EXPECT_TRUE(session.capabilities.at(6));
    EXPECT_FALSE(session.capabilities.at(3));
    EXPECT_FALSE(session.capabilities.at(10));
    // -1 from next_due_ms means nothing is scheduled.
    EXPECT_EQ(h.handler().next_due_ms(), -1) << "nothing else is scheduled";
}

TEST(DesktopSimSession, AttachRepliesFollowScenarioAndValidation) {
    // A scenario attach reply comes before the checks of protocol and app id. Protocol must be
    // "1", app id 0 gives APP_ID_REQUIRED, and an id other than the required one gives
    // APP_ID_MISMATCH. Of the errors only DESKTOP_BUSY is retryable, and a detach without a reason
    // uses a default reason.
    struct Case {
        std::vector<std::string> lines;
        std::string request_protocol;
        uint32_t app_id;
        uint32_t required_app_id;
        DesktopServerMessageKind kind;
        std::string detail;  // error code, detach reason or protocol version sent
        bool retryable;      // for errors
    } cases[] = {
        {{"attach error FORBIDDEN channel Go away"}, "1", 5, 0, DesktopServerMessageKind::error, "FORBIDDEN", false},
        {{"attach error DESKTOP_BUSY runtime busy"}, "1", 5, 0, DesktopServerMessageKind::error, "DESKTOP_BUSY", true},
        {{"attach error ANY validation x"}, "1", 5, 0, DesktopServerMessageKind::error, "ANY", false},
        {{"attach detached user signed out"}, "1", 5, 0, DesktopServerMessageKind::detached, "user signed out", false},
        {{"attach detached"}, "1", 5, 0, DesktopServerMessageKind::detached, "desktop-sim-detached", false},
        {{"protocol-version ''"}, "1", 5, 0, DesktopServerMessageKind::attached, "", false},
        {{"protocol-version 2"}, "1", 5, 0, DesktopServerMessageKind::attached, "2", false},
        {{"on connection 2 protocol-version 2"}, "1", 5, 0, DesktopServerMessageKind::attached, "1", false},
        {{"attach error X runtime y", "attach attached"}, "1", 5, 0, DesktopServerMessageKind::attached, "1", false},
        {{}, "2", 5, 0, DesktopServerMessageKind::error, "DESKTOP_PROTOCOL_INCOMPATIBLE", false},
        {{}, "", 5, 0, DesktopServerMessageKind::error, "DESKTOP_PROTOCOL_INCOMPATIBLE", false},
        {{}, "1", 0, 0, DesktopServerMessageKind::error, "APP_ID_REQUIRED", false},
        {{}, "1", 5, 6, DesktopServerMessageKind::error, "APP_ID_MISMATCH", false},
        {{}, "1", 6, 6, DesktopServerMessageKind::attached, "1", false},
    };
    for (const auto& c : cases) {
        SessionHarness h;
        h.config.required_app_id = c.required_app_id;
        // Lines such as "attach error" and then "attach attached" show the later line winning.
        for (const auto& line : c.lines) h.add(line);
        h.attach(0, c.request_protocol, c.app_id);
        const std::string context =
            ::testing::PrintToString(c.lines) + " protocol " + c.request_protocol + " app " + std::to_string(c.app_id);
        const DesktopServerMessage message = h.only();
        ASSERT_EQ(message.kind, c.kind) << context;
        switch (c.kind) {
        case DesktopServerMessageKind::error:
            EXPECT_EQ(message.error.code, c.detail) << context;
            EXPECT_EQ(message.error.retryable, c.retryable) << context;
            EXPECT_FALSE(message.error.message.empty()) << context;
            break;
        case DesktopServerMessageKind::detached:
            EXPECT_EQ(message.detach_reason, c.detail) << context;
            break;
        default:
            EXPECT_EQ(message.session.desktop_protocol_version, c.detail) << context;
        }
    }
}

TEST(DesktopSimSession, SilentAttachSendsNothing) {
    SessionHarness h;
    h.add("attach silence");
    h.attach();
    // Even at 100000 ms nothing is sent, and the connection stays open.
    EXPECT_TRUE(h.take(100000).empty());
    EXPECT_FALSE(h.handler().closed());
}

TEST(DesktopSimSession, CommandsAreAnsweredWithTheirRequestIds) {
    const std::string unlock_json = "{\"eventId\":\"ev-1\",\"occurredAt\":1700000000}";
    // Capability checks depend on the type: unlock fails when only capability 3 is granted, type
    // 16 with none, and type 22 with only capability 1. Types 0, 7 and 99 are unsupported.
    struct Case {
        int32_t type;
        std::string key;
        std::string content_json;
        CapabilitySet capabilities;
        bool success;
        std::string code;
        std::vector<std::string> json_keys;  // members the result JSON must have
    } cases[] = {
        {1, "", "", all_capabilities(), true, "OK", {"pong", "desktopSessionId"}},
        {2,
         "first-win",
         unlock_json,
         all_capabilities(),
         true,
         "OK",
         {"achievementKey", "appId", "unlocked", "newlyUnlocked", "eventId"}},
        {2, "first-win", "", all_capabilities(), true, "OK", {"achievementKey", "unlocked"}},
        {2, "", unlock_json, all_capabilities(), false, "ACHIEVEMENT_KEY_REQUIRED", {}},
        {2, "first-win", "{not json", all_capabilities(), false, "INVALID_CONTENT_JSON", {}},
        {2, "first-win", unlock_json, {3}, false, "CAPABILITY_NOT_GRANTED", {}},
        {3,
         "collector",
         "{\"progressValue\":0.5,\"progressSourceKey\":\"chest\",\"eventId\":\"e\"}",
         all_capabilities(),
         true,
         "OK",
         {"progressValue", "reportedValue", "unlocked", "progressSourceKey", "eventId"}},
        {3, "collector", "{\"eventId\":\"e\"}", all_capabilities(), false, "INVALID_PROGRESS_VALUE", {}},
        {3, "collector", "{\"progressValue\":\"0.5\"}", all_capabilities(), false, "INVALID_PROGRESS_VALUE", {}},
        {3, "collector", "{\"progressValue\":-1}", all_capabilities(), false, "INVALID_PROGRESS_VALUE", {}},
        {5, "", "", {1, 3}, true, "OK", {"achievements", "userContext", "share", "enabledFieldNumbers"}},
        {16, "", "{\"appId\":7}", all_capabilities(), true, "OK", {"appId", "cleared"}},
        {16, "", "", {}, false, "CAPABILITY_NOT_GRANTED", {}},
        {22, "", "", all_capabilities(), true, "OK", {"userId", "accountId", "nickname", "displayTag"}},
        {22, "", "", {1}, false, "CAPABILITY_NOT_GRANTED", {}},
        {1000, "", "", all_capabilities(), true, "OK", {"distinctEvents", "deliveries", "events"}},
        {7, "", "", all_capabilities(), false, "UNSUPPORTED_COMMAND", {}},
        {0, "", "", all_capabilities(), false, "UNSUPPORTED_COMMAND", {}},
        {99, "", "", all_capabilities(), false, "UNSUPPORTED_COMMAND", {}},
    };
    // Ids are opaque: the answer carries exactly the bytes that came in.
    const std::string request_id = "req \"7\"\\ \xce\xa9 \t end";
    for (const auto& c : cases) {
        SessionHarness h;
        h.config.capabilities = c.capabilities;
        h.attach();
        // Discards the attach reply so that only() sees just the command result.
        h.take(0);
        h.command(request_id, c.type, c.key, c.content_json);
        const DesktopServerMessage message = h.only();
        const std::string context = "type " + std::to_string(c.type) + " key " + c.key + " json " + c.content_json;
        ASSERT_EQ(message.kind, DesktopServerMessageKind::command_result) << context;
        EXPECT_EQ(message.result.request_id, request_id) << context;
        EXPECT_EQ(message.result.success, c.success) << context;
        EXPECT_EQ(message.result.code, c.code) << context;
        EXPECT_FALSE(message.result.message.empty()) << context;
        if (c.success) {
            const JsonObject json = h.result_json(message);
            // Only the presence of the listed members is checked, not their values.
            for (const auto& key : c.json_keys) {
                EXPECT_EQ(json.count(key), 1u) << context << " lacks " << key;
            }
        }
    }
}

TEST(DesktopSimSession, AchievementCommandsKeepStatePerUserAndApp) {
    SessionHarness h;
    h.attach(0, "1", 4242);
    h.take(0);

    h.command("a", 2, "first-win", "{\"eventId\":\"e1\"}");
    JsonObject json = h.result_json(h.only());
    EXPECT_TRUE(json["newlyUnlocked"].boolean);
    EXPECT_EQ(json["appId"].number, 4242) << "without appId in the payload the session's app counts";
    EXPECT_EQ(json["eventId"].text, "e1");

    h.command("b", 2, "first-win", "{\"eventId\":\"e2\"}");
    EXPECT_FALSE(h.result_json(h.only())["newlyUnlocked"].boolean);

    // appId in the payload picks app 7, whose first-win is still locked.
    h.command("c", 2, "first-win", "{\"eventId\":\"e3\",\"appId\":7}");
    json = h.result_json(h.only());
    EXPECT_TRUE(json["newlyUnlocked"].boolean) << "the payload's appId selects another app";
    EXPECT_EQ(json["appId"].number, 7);

    h.command("d", 3, "collector", "{\"progressValue\":0.75,\"eventId\":\"e4\"}");
    json = h.result_json(h.only());
    EXPECT_EQ(json["progressValue"].number, 0.75);
    EXPECT_FALSE(json["unlocked"].boolean);
    h.command("e", 3, "collector", "{\"progressValue\":1,\"eventId\":\"e5\"}");
    json = h.result_json(h.only());
    EXPECT_TRUE(json["unlocked"].boolean);
    EXPECT_TRUE(json["newlyUnlocked"].boolean);

    h.command("f", 16, "", "");
    json = h.result_json(h.only());
    EXPECT_EQ(json["cleared"].number, 2) << "first-win and collector of app 4242";
    // The default user is "sim-user-1". Clearing app 4242 leaves app 7's unlock alone.
    EXPECT_EQ(h.store.count("sim-user-1", 4242), 0u);
    EXPECT_EQ(h.store.count("sim-user-1", 7), 1u);
}

// Each connection builds its own handler over one shared store. Connection 2's plan switches user,
// so its unlock is new, while connection 3 uses connection 1's default user and finds the key
// unlocked.
TEST(DesktopSimSession, StoreIsSharedAcrossConnectionsOfTheSameUser) {
    SimConfig config;
    AchievementStore store;
    Scenario scenario;
    std::string error;
    ASSERT_TRUE(scenario.add_line("on connection 2 user other-user", error));
    auto unlock_on = [&](int64_t connection) {
        SessionHandler handler(config, scenario.plan_for(connection), store, connection);
        pb::DesktopSessionClientMessage attach;
        attach.mutable_attach()->set_protocol_version("1");
        attach.mutable_attach()->set_app_id(1);
        attach.mutable_attach()->set_executable_path("/g");
        pb::DesktopSessionClientMessage unlock;
        unlock.mutable_command()->set_request_id("r");
        unlock.mutable_command()->set_command(pb::DESKTOP_SESSION_COMMAND_TYPE_UNLOCK_ACHIEVEMENT);
        unlock.mutable_command()->set_string_value("k");
        for (const auto* message : {&attach, &unlock}) {
            const std::string bytes = message->SerializeAsString();
            handler.on_frame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
        }
        const std::vector<SimAction> sent = handler.take_due(0);
        // Two actions: the attach reply, then the unlock result.
        EXPECT_EQ(sent.size(), 2u);
        pb::DesktopSessionServerMessage result;
        // The first four bytes are the frame header; the rest parses as the server message.
        EXPECT_TRUE(
            result.ParseFromArray(sent.back().frame.data() + 4, static_cast<int>(sent.back().frame.size() - 4)));
        return result.command_result().content_json();
    };
    EXPECT_NE(unlock_on(1).find("\"newlyUnlocked\":true"), std::string::npos);
    EXPECT_NE(unlock_on(2).find("\"newlyUnlocked\":true"), std::string::npos) << "another user";
    EXPECT_NE(unlock_on(3).find("\"newlyUnlocked\":false"), std::string::npos) << "same user again";
}

TEST(DesktopSimSession, CommandsOutsideASessionAreRefused) {
    SessionHarness h;
    // A command sent before any attach is refused but still answered with its request id.
    h.command("early", 1, "", "");
    DesktopServerMessage message = h.only();
    EXPECT_EQ(message.result.request_id, "early");
    EXPECT_EQ(message.result.code, "DESKTOP_SESSION_REQUIRED");

    // A session that the desktop ended refuses commands until attached again.
    SessionHarness detached;
    detached.add("after 1 commands detached signed out");
    detached.attach();
    detached.take(0);
    // "after 1 commands detached" sends detached right after the first command's result.
    detached.command("one", 1, "", "", 10);
    std::vector<Sent> sent = detached.take(10);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].message.result.success);
    EXPECT_EQ(sent[1].message.kind, DesktopServerMessageKind::detached);
    EXPECT_EQ(sent[1].message.detach_reason, "signed out");
    detached.command("two", 1, "", "", 20);
    EXPECT_EQ(detached.only(20).result.code, "DESKTOP_SESSION_REQUIRED");
}

// The silent attach leaves the session closed. The 200 ms run from the attach at 50, so attached
// is due at 250, and commands before it are refused.
TEST(DesktopSimSession, LateAttachedOpensTheSession) {
    SessionHarness h;
    h.add("attach silence");
    h.add("after 200 ms attached");
    h.attach(50);
    EXPECT_EQ(h.handler().next_due_ms(), 250);
    h.command("before", 1, "", "", 100);
    EXPECT_EQ(h.only(100).result.code, "DESKTOP_SESSION_REQUIRED");
    EXPECT_EQ(h.only(250).kind, DesktopServerMessageKind::attached);
    h.command("after", 1, "", "", 260);
    EXPECT_EQ(h.only(260).result.code, "OK");
}

// Actions due at the same time go out in file order. The close at 300 ms ends the connection, so
// the 400 ms action never goes out.
TEST(DesktopSimSession, TimedActionsGoOutWhenDueAndInOrder) {
    SessionHarness h;
    h.add("after 100 ms anti-addiction '{\"restricted\":true}' '{\"kind\":\"limit\"}'");
    h.add("after 100 ms unsolicited-result push-1");
    h.add("after 150 ms attached");
    h.add("after 150 ms error DESKTOP_BUSY runtime Desktop is updating");
    h.add("after 300 ms close");
    h.add("after 400 ms unsolicited-result never");
    h.attach(0);
    EXPECT_EQ(h.take(0).size(), 1u) << "only the attach answer is due at once";
    EXPECT_EQ(h.handler().next_due_ms(), 100);
    // At 99 ms nothing is due yet.
    EXPECT_TRUE(h.take(99).empty());

    std::vector<Sent> sent = h.take(100);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].message.kind, DesktopServerMessageKind::anti_addiction_changed);
    EXPECT_EQ(sent[0].message.anti_addiction_status_json, "{\"restricted\":true}");
    EXPECT_EQ(sent[0].message.anti_addiction_event_json, "{\"kind\":\"limit\"}");
    EXPECT_EQ(sent[1].message.kind, DesktopServerMessageKind::command_result);
    EXPECT_EQ(sent[1].message.result.request_id, "push-1");

    sent = h.take(1000);  // everything late at once still keeps its order
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].message.kind, DesktopServerMessageKind::attached);
    EXPECT_EQ(sent[1].message.kind, DesktopServerMessageKind::error);
    EXPECT_EQ(sent[1].message.error.code, "DESKTOP_BUSY");
    EXPECT_EQ(sent[1].message.error.message, "Desktop is updating");
    EXPECT_TRUE(sent[1].message.error.retryable);
    EXPECT_TRUE(sent[2].close);
    EXPECT_TRUE(h.handler().closed());
    EXPECT_TRUE(h.take(5000).empty()) << "nothing follows a close";
    EXPECT_EQ(h.handler().next_due_ms(), -1);
}

TEST(DesktopSimSession, ResultsCanBeDelayedOrDropped) {
    SessionHarness h;
    // Rule numbers count commands on the connection: result 1 is the first command and result 2
    // the second.
    h.add("result 1 delay 500");
    h.add("result 2 drop");
    h.add("after 1 commands anti-addiction");
    h.add("after 2 commands unsolicited-result");
    h.attach(0);
    h.take(0);
    h.command("slow", 1, "", "", 10);
    // "slow" came at 10 and is held until 10 + 500 = 510.
    EXPECT_TRUE(h.take(10).empty());
    h.command("lost", 2, "k", "", 20);
    std::vector<Sent> sent = h.take(20);
    // The unsolicited result after command 2 goes out at once. The anti-addiction after command 1
    // is queued behind the delayed result.
    ASSERT_EQ(sent.size(), 1u) << "a dropped result still triggers what follows it";
    EXPECT_TRUE(sent[0].message.result.request_id != "lost");
    EXPECT_EQ(sent[0].message.kind, DesktopServerMessageKind::command_result);
    h.command("quick", 1, "", "", 30);
    EXPECT_EQ(h.only(30).result.request_id, "quick") << "a later command overtakes a delayed one";
    EXPECT_EQ(h.handler().next_due_ms(), 510);
    sent = h.take(510);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].message.result.request_id, "slow");
    EXPECT_EQ(sent[1].message.kind, DesktopServerMessageKind::anti_addiction_changed)
        << "an action after a delayed result waits for it";
    AchievementState state;
    EXPECT_TRUE(h.store.find("sim-user-1", 4242, "k", state)) << "the dropped command still ran";
}

// A fail rule answers with the given code and message without running the command. Quoted words
// are joined with the rest: 'Achievement service' unreachable gives "Achievement service
// unreachable".
TEST(DesktopSimSession, ResultsCanFailWithoutRunningTheCommand) {
    SessionHarness h;
    h.add("result 1 fail DESKTOP_SESSION_BRIDGE_ERROR 'Achievement service' unreachable");
    h.add("result 3 fail INVALID_INPUT");
    h.attach();
    h.take(0);
    h.command("refused", 2, "k", "{\"eventId\":\"ev-1\"}");
    const auto refused = h.only(0).result;
    EXPECT_EQ(refused.request_id, "refused");
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.code, "DESKTOP_SESSION_BRIDGE_ERROR");
    EXPECT_EQ(refused.message, "Achievement service unreachable");
    AchievementState state;
    EXPECT_FALSE(h.store.find("sim-user-1", 4242, "k", state)) << "a failed command is not applied";
    EXPECT_TRUE(h.store.events("sim-user-1", 4242).empty()) << "nor is its event recorded";

    h.command("again", 2, "k", "{\"eventId\":\"ev-1\"}");
    EXPECT_TRUE(h.only(0).result.success);
    EXPECT_TRUE(h.store.find("sim-user-1", 4242, "k", state));
    // The second command is untouched by either rule; this third one fails with INVALID_INPUT.
    h.command("third", 2, "k2", "");
    const auto third = h.only(0).result;
    EXPECT_EQ(third.code, "INVALID_INPUT");
    EXPECT_FALSE(third.message.empty()) << "a default message is filled in";
}

TEST(DesktopSimSession, BrokenFramesForTheClient) {
    SessionHarness h;
    // garbage sends a frame whose payload does not parse, and oversized sends only a header
    // announcing an invalid length.
    h.add("after 1 commands garbage");
    h.add("after 2 commands oversized");
    h.attach();
    h.take(0);
    h.command("1", 1, "", "");
    std::vector<Sent> sent = h.take(0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].decoded);
    EXPECT_EQ(sent[1].decode_error.message, "Could not parse desktop session protobuf payload");
    h.command("2", 1, "", "");
    sent = h.take(0);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[1].frame.size(), 4u) << "only the header is sent";
    EXPECT_EQ(sent[1].decode_error.message, "Desktop session frame length is invalid");
    // Broken output does not close the sim's side; whether to hang up is left to the client.
    EXPECT_FALSE(h.handler().closed()) << "the client decides what to do about it";
}

TEST(DesktopSimSession, BadClientInputClosesTheConnection) {
    pb::DesktopSessionClientMessage no_body;
    const std::string empty_message = no_body.SerializeAsString();
    const std::vector<uint8_t> garbage = garbage_payload();
    const struct {
        const char* name;
        std::string payload;
    } cases[] = {
        {"garbage", std::string(garbage.begin(), garbage.end())},
        {"all ones", std::string(32, '\xff')},
        {"no body", empty_message},
        {"truncated varint", std::string("\x08", 1)},
        {"attach field with the wrong wire type", std::string("\x08\x01", 2)},
    };
    // Each case attaches and sends a ping first, so the attach reply and the ping result are
    // already due when the bad payload arrives; the close comes third.
    for (const auto& c : cases) {
        SessionHarness h;
        h.attach(0);
        h.command("due", 1, "", "", 0);
        h.handler().on_frame(reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size(), 0);
        std::vector<Sent> sent = h.take(0);
        ASSERT_FALSE(sent.empty()) << c.name;
        EXPECT_TRUE(sent.back().close) << c.name;
        EXPECT_EQ(sent.size(), 3u) << c.name << ": what was already due goes out first";
        EXPECT_TRUE(h.handler().closed());
        // Once closed, the handler ignores further commands.
        h.command("ignored", 1, "", "", 1);
        EXPECT_TRUE(h.take(1).empty()) << c.name;
    }

    // on_bad_stream sends what is already due, then a close, and drops the timed actions still
    // pending.
    SessionHarness stream;
    stream.add("after 50 ms anti-addiction");
    stream.attach(0);
    stream.handler().on_bad_stream("a bad header", 10);
    std::vector<Sent> sent = stream.take(10);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].message.kind, DesktopServerMessageKind::attached);
    EXPECT_TRUE(sent[1].close);
    EXPECT_TRUE(stream.take(100).empty()) << "scheduled actions are dropped";
}

// Random damage to valid client messages never crashes the handler, and
// whatever it sends is a frame the library can decode.
TEST(DesktopSimSession, SurvivesRandomInput) {
    google::protobuf::LogSilencer silence;  // invalid UTF-8 in strings makes protobuf complain
    pb::DesktopSessionClientMessage attach;
    attach.mutable_attach()->set_protocol_version("1");
    attach.mutable_attach()->set_app_id(3);
    attach.mutable_attach()->set_executable_path("/games/x");
    pb::DesktopSessionClientMessage command;
    command.mutable_command()->set_request_id("r-1");
    command.mutable_command()->set_command(pb::DESKTOP_SESSION_COMMAND_TYPE_REPORT_ACHIEVEMENT_PROGRESS);
    command.mutable_command()->set_string_value("key");
    command.mutable_command()->set_content_json("{\"progressValue\":0.5,\"appId\":4}");
    const std::string seeds[] = {attach.SerializeAsString(), command.SerializeAsString()};

    // A fixed seed makes the run repeatable, so a failing round number reproduces the same input.
    std::mt19937 random(1234);
    for (int round = 0; round < 3000; ++round) {
        SessionHarness h;
        h.attach(0);
        std::string payload = seeds[round % 2];
        // One to four edits, each overwriting a byte, erasing one to three bytes or inserting a
        // random byte at a random place; the loop stops if the payload becomes empty.
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !payload.empty(); ++e) {
            const size_t at = random() % payload.size();
            switch (random() % 3) {
            case 0:
                payload[at] = static_cast<char>(random());
                break;
            case 1:
                payload.erase(at, 1 + random() % 3);
                break;
            default:
                payload.insert(at, 1, static_cast<char>(random()));
            }
        }
        h.handler().on_frame(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 0);
        for (const Sent& sent : h.take(0)) {
            // Every action must be a close or a frame the library decodes.
            EXPECT_TRUE(sent.close || sent.decoded) << "round " << round << ": " << sent.decode_error.message;
        }
    }
}

}  // namespace
}  // namespace zeq::desktop_sim
