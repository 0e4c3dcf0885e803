// The relay's command line, its secret setting and the mint command's
// claims, without starting a relay.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "relay/mint_command.h"
#include "relay/relay_config.h"
#include "relay/relay_secret.h"
#include "relay_token/relay_token.h"

namespace zeq::relay {
namespace {

// Gathers every output of parse_relay_command_line. `command` starts as serve, and `ok` holds the
// parser's return value.
struct Parsed {
    bool ok = false;
    RelayCommand command = RelayCommand::serve;
    RelayConfig config;
    MintRequest mint;
    std::string error;
};

Parsed parse(const std::vector<std::string>& args) {
    Parsed parsed;
    parsed.ok = parse_relay_command_line(args, parsed.command, parsed.config, parsed.mint, parsed.error);
    return parsed;
}

TEST(RelayConfig, ReadsServeSettings) {
    // No arguments means serve, with a loopback bind address and a 5000 ms handshake time limit.
    const Parsed defaults = parse({});
    ASSERT_TRUE(defaults.ok) << defaults.error;
    EXPECT_EQ(defaults.command, RelayCommand::serve);
    EXPECT_EQ(defaults.config.bind_address, "127.0.0.1");
    EXPECT_EQ(defaults.config.handshake_timeout_ms, 5000u);

    // Boundary values: ports 0 and 65535 and an idle time limit of 0 are accepted. A queue of 1028
    // is 1024 + 4, the smallest accepted for this frame size. The refused case below has 4099 =
    // 4096 + 3.
    const Parsed parsed = parse({"--bind", "::1", "--tcp-port", "0", "--udp-port", "65535", "--frame-max-bytes", "1024",
                                 "--tcp-queue-max-bytes", "1028", "--max-room-players", "8", "--idle-timeout-ms", "0",
                                 "--secret-file", "/run/secret"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.config.bind_address, "::1");
    EXPECT_EQ(parsed.config.tcp_port, 0);
    EXPECT_EQ(parsed.config.udp_port, 65535);
    EXPECT_EQ(parsed.config.frame_max_bytes, 1024u);
    EXPECT_EQ(parsed.config.tcp_queue_max_bytes, 1028u);
    EXPECT_EQ(parsed.config.max_room_players, 8u);
    EXPECT_EQ(parsed.config.idle_timeout_ms, 0u);
    EXPECT_EQ(parsed.config.secret_file, "/run/secret");
}

TEST(RelayConfig, RefusesBadSettings) {
    // Each pair is the arguments and the exact error text expected for them.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--tcp-port", "65536"}, "--tcp-port takes a whole number from 0 to 65535"},
        {{"--udp-port", "-1"}, "--udp-port takes a whole number from 0 to 65535"},
        {{"--tcp-port", "12ab"}, "--tcp-port takes a whole number from 0 to 65535"},
        {{"--tcp-port"}, "--tcp-port needs a value"},
        {{"--max-room-players", "65"}, "--max-room-players takes a whole number from 1 to 64"},
        {{"--frame-max-bytes", "0"}, "--frame-max-bytes takes a whole number from 1 to 16777216"},
        {{"--secret", "abc"}, "unknown setting --secret"},
        {{"--room", "r"}, "unknown setting --room"},
        {{"--frame-max-bytes", "4096", "--tcp-queue-max-bytes", "4099"},
         "--tcp-queue-max-bytes must hold at least one frame of --frame-max-bytes"},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.first);
        EXPECT_FALSE(parsed.ok) << c.second;
        EXPECT_EQ(parsed.error, c.second);
    }
}

TEST(RelayConfig, HelpWinsAnywhere) {
    EXPECT_EQ(parse({"--help"}).command, RelayCommand::help);
    // -h placed after valid settings still selects help.
    EXPECT_EQ(parse({"--tcp-port", "1", "-h"}).command, RelayCommand::help);
    EXPECT_EQ(parse({"mint", "--help"}).command, RelayCommand::help);
    const std::string usage = relay_usage();
    EXPECT_EQ(usage.rfind("usage: zeq-relay ", 0), 0u);
    // One line of usage that names both forms, then the settings.
    const size_t first_line_end = usage.find('\n');
    EXPECT_LT(usage.find(" mint "), first_line_end);
    EXPECT_EQ(usage.compare(first_line_end + 1, 10, "settings:\n"), 0);
    EXPECT_NE(usage.find("--secret-file"), std::string::npos);
}

TEST(RelayConfig, ReadsTheMintCommand) {
    const Parsed parsed = parse({"mint", "--room", "r1", "--player", "p2", "--roster", "1:p1,2:p2", "--ttl-ms", "500"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.command, RelayCommand::mint);
    EXPECT_EQ(parsed.mint.room_id, "r1");
    EXPECT_EQ(parsed.mint.player_id, "p2");
    // Each roster entry is written "slot:id" and becomes {id, slot}, so "1:p1" yields {"p1", 1}.
    EXPECT_EQ(parsed.mint.roster, (std::vector<RelayRosterEntry>{{"p1", 1}, {"p2", 2}}));
    EXPECT_EQ(parsed.mint.ttl_ms, 500u);

    EXPECT_EQ(parse({"mint", "--room", "r1", "--player", "p2"}).error, "mint needs --room, --player and --roster");
    EXPECT_EQ(parse({"mint", "--tcp-port", "1"}).error, "unknown mint setting --tcp-port");
}

TEST(RelayConfig, ReadsRosterTexts) {
    std::vector<RelayRosterEntry> roster;
    // Only the first colon splits an entry, so "64:a:b" gives id "a:b" in slot 64. Slots run from
    // 1 to 64.
    ASSERT_TRUE(parse_roster_text("1:host,64:a:b", roster));
    EXPECT_EQ(roster, (std::vector<RelayRosterEntry>{{"host", 1}, {"a:b", 64}}));
    // Refused: empty text, a missing or empty part, slots 0 and 65, empty entries, a slot that is
    // not a number, and a space. Each failure must leave `roster` empty, even though the first
    // call filled it.
    for (const std::string text : {"", "1", "1:", ":a", "0:a", "65:a", "1:a,", "1:a,,2:b", "x:a", "1 :a"}) {
        EXPECT_FALSE(parse_roster_text(text, roster)) << text;
        EXPECT_TRUE(roster.empty()) << text;
    }
}

TEST(RelayMint, MintsTokensTheRelayAccepts) {
    const std::string secret = "mint-test-secret-0123456789";
    MintRequest request;
    request.room_id = "r1";
    request.player_id = "p2";
    request.roster = {{"p1", 1}, {"p2", 2}};
    request.ttl_ms = 1000;
    std::string token;
    std::string error;
    // Minted at 5000 ms with a 1000 ms ttl, the token expires at 6000. It verifies at 5999 and
    // fails at 6000.
    ASSERT_TRUE(mint_for_request(request, secret, 5000, token, error)) << error;
    RelayTokenClaims claims;
    ASSERT_TRUE(verify_relay_token(token, secret, 5999, claims, error)) << error;
    EXPECT_EQ(claims.expires_at_unix_ms, 6000u);
    EXPECT_EQ(claims.roster, request.roster);
    EXPECT_FALSE(verify_relay_token(token, secret, 6000, claims, error));

    request.roster = {{"p1", 2}, {"p2", 3}};  // no host slot
    // The same request with a slot 1 minted above, so here the refusal comes from the roster
    // alone.
    EXPECT_FALSE(mint_for_request(request, secret, 5000, token, error));
    EXPECT_EQ(error, "relay token claims are invalid");
}

// Each test gets its own temporary file, named with the run's random seed and the test's name.
// TearDown removes it through the error_code overload, which reports failure instead of throwing.
class RelaySecretFile : public ::testing::Test {
protected:
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    std::string write(const std::string& content) {
        // Rewrites the file on each call, and binary mode keeps "\r\n" exactly as given.
        std::ofstream(path_, std::ios::binary) << content;
        return path_.string();
    }

    std::filesystem::path path_ =
        std::filesystem::temp_directory_path() /
        ("zeq-relay-secret-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(RelaySecretFile, ReadsTheSecretWithoutItsLineBreak) {
    std::string secret;
    std::string error;
    // A trailing "\r\n" is stripped from the secret.
    ASSERT_TRUE(load_relay_secret(write("0123456789abcdef-secret\r\n"), secret, error)) << error;
    EXPECT_EQ(secret, "0123456789abcdef-secret");
    // 4096 bytes is accepted, while 4097 is refused below.
    ASSERT_TRUE(load_relay_secret(write(std::string(4096, 's') + "\n"), secret, error)) << error;
    EXPECT_EQ(secret.size(), 4096u);
}

TEST_F(RelaySecretFile, RefusesMissingShortAndLongSecrets) {
    std::string secret;
    std::string error;
    EXPECT_FALSE(load_relay_secret(write("short-secret\n"), secret, error));
    // "short-secret" is 12 bytes, under the 16-byte minimum.
    EXPECT_EQ(error, "the token secret must be at least 16 bytes long");
    EXPECT_TRUE(secret.empty());
    EXPECT_FALSE(load_relay_secret(write(std::string(4097, 's')), secret, error));
    // The refusal must not contain 16 of the secret's bytes in a row.
    EXPECT_EQ(error.find(std::string(16, 's')), std::string::npos);  // never quotes the secret
    // A file holding only a line break counts as no secret at all, and gives the same message as
    // having none set.
    EXPECT_FALSE(load_relay_secret(write("\n"), secret, error));
    EXPECT_EQ(error, "no token secret: set ZEQ_RELAY_SECRET or pass --secret-file PATH");
    EXPECT_FALSE(load_relay_secret(path_.string() + ".missing", secret, error));
    // A missing file gives an error that starts with this text.
    EXPECT_EQ(error.rfind("cannot read the secret file ", 0), 0u);
}

}  // namespace
}  // namespace zeq::relay
