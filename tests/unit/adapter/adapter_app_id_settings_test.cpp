// Application id parsing and lookup, configure normalisation and the options
// of one attach.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapter/app_id.h"
#include "adapter/desktop_client_settings.h"

namespace zeq::adapter {
namespace {

// Scriptable engine environment: each test fills args, variables and executable directly, and
// executable_reads counts executable_path calls so a test can check how often the code under test
// asked for the path.
class FakeEnvironment : public EngineEnvironment {
public:
    std::vector<std::string> args;
    std::map<std::string, std::string> variables;
    std::string executable = "/games/demo/demo.x86_64";
    // Mutable because executable_path is const; it goes up by one on every read.
    mutable int executable_reads = 0;

    std::vector<std::string> command_line_args() const override { return args; }
    std::string environment_variable(const std::string& name) const override {
        auto it = variables.find(name);
        // An unset variable reads as an empty string, just like one set to empty, so the code
        // under test cannot tell the two apart.
        return it == variables.end() ? std::string() : it->second;
    }
    std::string executable_path() const override {
        ++executable_reads;
        return executable;
    }
};

// --- parse_app_id ------------------------------------------------------------

TEST(ParseAppId, AcceptsOnlyWholeNumbersInRange) {
    // expected is nullopt where parse_app_id must reject the text, and holds the id where it must
    // accept it.
    struct Case {
        std::string text;
        std::optional<uint32_t> expected;
    };
    // The accepted range is 1 to 4294967295, so 0 and 4294967296 both fail. Blanks are tolerated
    // only before the digits, and any trailing character, hex prefix or lone sign rejects the
    // whole text.
    const Case cases[] = {
        {"42", 42u},
        {"1", 1u},
        {"4294967295", 4294967295u},
        {"   42", 42u},  // leading blanks are skipped by the conversion
        {"\t\n7", 7u},
        {"+9", 9u},  // one sign is accepted
        {"0042", 42u},
        {"0", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},  // overflow gives the largest value
        {"-1", std::nullopt},                       // a minus wraps around modulo 2^64
        {"-4294967295", std::nullopt},
        {"42 ", std::nullopt},  // trailing blank
        {"42abc", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {std::string("4\0"
                     "2",
                     3),
         std::nullopt},  // an embedded NUL ends the number early
    };
    for (const Case& c : cases) {
        // The streamed text names the failing row in the message.
        EXPECT_EQ(parse_app_id(c.text), c.expected) << "text \"" << c.text << "\"";
    }
}

// --- resolve_app_id ------------------------------------------------------------

TEST(ResolveAppId, ConfiguredValueWinsAndNothingElseIsRead) {
    FakeEnvironment env;
    // Both the command line and the variable hold valid ids, so a result of 77 shows that neither
    // was consulted once a nonzero id is configured.
    env.args = {"--zeq-app-id", "5"};
    env.variables["VANTREL_APP_ID"] = "6";
    EXPECT_EQ(resolve_app_id(77, &env), 77u);
    // With a nonzero configured id, a null environment makes no difference.
    EXPECT_EQ(resolve_app_id(77, nullptr), 77u);
}

TEST(ResolveAppId, CommandLineScanAndEnvironmentOrder) {
    // expected 0 means no valid id was found anywhere.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> variables;
        uint32_t expected;
    };
    // Traced row: in {"--zeq-app-id", "--zeq-app-id", "8"} the first option's value "--zeq-app-id"
    // is invalid and skipped, and the scan resumes at the next argument, which is read as the
    // option again and takes "8". The legacy option works only in its separate form, and only the
    // first valid occurrence counts.
    const std::vector<Case> cases = {
        {"separate value", {"-s", "res://x.gd", "--zeq-app-id", "31"}, {}, 31},
        {"legacy option", {"--drovo-app-id", "9"}, {}, 9},
        {"joined form", {"--zeq-app-id=12"}, {}, 12},
        {"legacy joined form is not recognised", {"--drovo-app-id=9"}, {}, 0},
        {"option as last argument", {"--zeq-app-id"}, {}, 0},
        {"invalid value skipped, scan goes on", {"--zeq-app-id", "abc", "--zeq-app-id=12"}, {}, 12},
        {"value that is itself an option", {"--zeq-app-id", "--zeq-app-id", "8"}, {}, 8},
        {"first valid occurrence wins", {"--zeq-app-id=3", "--zeq-app-id", "4"}, {}, 3},
        {"invalid joined value skipped", {"--zeq-app-id=0", "--drovo-app-id", "15"}, {}, 15},
        {"option names are exact", {"--ZEQ-APP-ID", "5", "--zeq-app-id-x", "6"}, {}, 0},
        {"command line beats variables", {"--zeq-app-id", "21"}, {{"VANTREL_APP_ID", "22"}, {"ZEQ_APP_ID", "23"}}, 21},
        {"VANTREL_APP_ID beats ZEQ_APP_ID", {}, {{"VANTREL_APP_ID", "22"}, {"ZEQ_APP_ID", "23"}}, 22},
        {"invalid VANTREL_APP_ID falls through", {}, {{"VANTREL_APP_ID", "x"}, {"ZEQ_APP_ID", "8"}}, 8},
        {"variable with trailing blank", {}, {{"ZEQ_APP_ID", "8 "}}, 0},
        {"nothing anywhere", {"-s", "res://x.gd"}, {}, 0},
    };
    for (const Case& c : cases) {
        // A fresh environment per row, so args and variables never leak between rows.
        FakeEnvironment env;
        env.args = c.args;
        env.variables = c.variables;
        // Configured id 0 counts as unset and forces resolution from the environment.
        EXPECT_EQ(resolve_app_id(0, &env), c.expected) << c.name;
    }
}

TEST(ResolveAppId, NoOsSingletonMeansNoId) { EXPECT_EQ(resolve_app_id(0, nullptr), 0u); }

// --- configure normalisation ---------------------------------------------------

TEST(NormaliseSettings, AppIdRangeAndEnvironmentRule) {
    struct Case {
        // int64_t so negative and above-32-bit ids can be passed in.
        int64_t app_id;
        std::string environment;
        uint32_t expected_app_id;
        std::string expected_environment;
    };
    // Ids outside 0 to 4294967295 become 0; -5 does not wrap. The environment is ASCII lower-cased
    // and must then match exactly, so "DEV" becomes "dev", while " dev", "staging", "" and
    // non-ASCII text all fall back to "prod".
    const Case cases[] = {
        {0, "DEV", 0, "dev"},
        {1, "Preview", 1, "preview"},
        {4294967295LL, "prod", 4294967295u, "prod"},
        {4294967296LL, "dev", 0, "dev"},
        {-5, "staging", 0, "prod"},
        {77, " dev", 77, "prod"},  // no trimming
        {77, "dev ", 77, "prod"},
        {77, "", 77, "prod"},
        {77, "PROD", 77, "prod"},
        {77, "d\xC3\x89v", 77, "prod"},  // only ASCII letters are lower-cased
    };
    for (const Case& c : cases) {
        // Flags and overrides are fixed here because only app_id and environment are under test.
        const DesktopClientSettings s = normalise_settings(c.app_id, c.environment, false, true, "", "");
        EXPECT_EQ(s.app_id, c.expected_app_id) << c.app_id;
        EXPECT_EQ(s.environment, c.expected_environment) << "\"" << c.environment << "\"";
    }
}

TEST(NormaliseSettings, FlagsAndOverridesAreKeptAsGiven) {
    // The pipe override carries blanks and backslashes, and the asserts expect it back byte for
    // byte with no trimming.
    const DesktopClientSettings s =
        normalise_settings(5, "dev", false, false, " \\\\.\\pipe\\custom ", "C:/Tovanis/Tovanis.exe");
    EXPECT_FALSE(s.launch_desktop_if_needed);
    EXPECT_FALSE(s.reconnect_automatically);
    EXPECT_EQ(s.pipe_endpoint_override, " \\\\.\\pipe\\custom ");
    EXPECT_EQ(s.desktop_path_override, "C:/Tovanis/Tovanis.exe");
}

// --- options ------------------------------------------------------------------

TEST(BuildSessionOptions, FillsEveryFieldFromSettingsAndEngine) {
    FakeEnvironment env;
    env.args = {"--zeq-app-id", "5"};
    // Configured id 0, so the id has to come from the command line value 5.
    DesktopClientSettings settings = normalise_settings(0, "preview", false, false, "pipe-x", "path-y");

    const desktop::DesktopSessionOptions o = build_session_options(settings, &env);
    EXPECT_EQ(o.environment, "preview");
    EXPECT_EQ(o.pipe_endpoint_override, "pipe-x");
    EXPECT_EQ(o.desktop_path_override, "path-y");
    EXPECT_EQ(o.app_id, 5u);
    EXPECT_EQ(o.executable_path, "/games/demo/demo.x86_64");
    // The expected process id is 0 when options are built from settings and environment alone.
    EXPECT_EQ(o.process_id, 0u);
    EXPECT_EQ(o.sdk_version, "0.1.4");
    EXPECT_EQ(o.engine, "godot");
    EXPECT_EQ(o.engine_version, "3.6.2");
    EXPECT_FALSE(o.launch_desktop_if_needed);
    EXPECT_FALSE(o.reconnect_automatically);
    EXPECT_EQ(o.attach_timeout_ms, 5000);
    EXPECT_EQ(o.command_timeout_ms, 30000);
}

TEST(BuildSessionOptions, ReadsTheEngineAnewEachTime) {
    FakeEnvironment env;
    // Default settings hold no id, so the first build finds none and yields 0.
    const DesktopClientSettings settings;
    EXPECT_EQ(build_session_options(settings, &env).app_id, 0u);
    env.variables["ZEQ_APP_ID"] = "808";
    env.executable = "/other/path";
    const desktop::DesktopSessionOptions o = build_session_options(settings, &env);
    EXPECT_EQ(o.app_id, 808u);
    EXPECT_EQ(o.executable_path, "/other/path");
    // Two builds mean two reads: the executable path is not cached between calls.
    EXPECT_EQ(env.executable_reads, 2);
}

TEST(BuildSessionOptions, WithoutOsSingletonTheExecutablePathStaysEmpty) {
    // The configured id 9 stands even without an environment.
    const DesktopClientSettings settings = normalise_settings(9, "dev", true, true, "", "");
    const desktop::DesktopSessionOptions o = build_session_options(settings, nullptr);
    EXPECT_EQ(o.app_id, 9u);
    EXPECT_EQ(o.executable_path, "");
    EXPECT_EQ(o.environment, "dev");
    EXPECT_TRUE(o.launch_desktop_if_needed);
    EXPECT_TRUE(o.reconnect_automatically);
}

}  // namespace
}  // namespace zeq::adapter
