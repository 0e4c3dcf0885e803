/*
 * Exercises the descriptor parser, which turns relay descriptor JSON into a DataPlaneDescriptor or
 * an exact error code. The helper with() assembles a full descriptor from a top-level part and the
 * tcp and rawUdp parts. The constants supply valid defaults that each case swaps out one at a
 * time. The table test checks, per case, the return value, the exact error text and that the
 * output descriptor was reset. A second test checks where each accepted value lands, including the
 * one top-level token that both channels receive.
 */
#include <gtest/gtest.h>

#include "hostbridge/descriptor_parser.h"

namespace zeq::hostbridge {
namespace {

struct DescriptorCase {
    const char* name;
    const char* json;
    const char* error;  // empty: accepted
};

// A complete descriptor with one spot left open for the case under test.
std::string with(const std::string& top, const std::string& tcp, const std::string& udp) {
    // Concatenates pieces without separators, so the callers own every comma: for example
    // with(kTop, kTcp, kUdp) yields
    // {"version":1,...,"expiresAtUnixMs":...,"transports":{"tcp":{...},"rawUdp":{...}}}.
    return "{" + top + R"("transports":{)" + tcp + udp + "}}";
}
// The trailing comma is required because with() appends "transports" straight after this text.
const std::string kTop = R"("version":1,"token":"tok","expiresAtUnixMs":1700000000000,)";
const std::string kTcp = R"("tcp":{"host":"relay.local","port":4000,"frameMaxBytes":65536})";
// The leading comma separates rawUdp from tcp; cases without tcp drop it with substr(1).
const std::string kUdp = R"(,"rawUdp":{"host":"relay-udp.local","port":4001,"payloadMaxBytes":1200})";

TEST(HostbridgeDescriptor, EveryRuleOfTheTableInOrder) {
    // Each pair is JSON and expected error; an empty error means acceptance. Unknown keys are
    // ignored at every level. The checks run in order: a JSON object is required, then version
    // must be the number 1, even when the token is broken. Then token must be a non-empty string,
    // and expiresAtUnixMs a positive integer (0, 1.5 and 1e20 fail). Transports must be an object.
    // A missing tcp gives TCP_DATA_PLANE_UNAVAILABLE whatever rawUdp holds. tcp needs a non-empty
    // host, an integer port 1..65535 and frameMaxBytes up to 4294967295. A missing rawUdp gives
    // UDP_DATA_PLANE_UNAVAILABLE.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {with(kTop, kTcp, kUdp), ""},
        {R"({"extra":[1,{"x":null}],)" + kTop +
             R"("transports":{"tcp":{"host":"h","port":1,"frameMaxBytes":4294967295,"more":true},"rawUdp":{"host":"u","port":65535,"payloadMaxBytes":1,"z":"q"},"other":{}}})",
         ""},
        {"not json", "INVALID_DATA_PLANE_DESCRIPTOR"},
        {"[1,2]", "INVALID_DATA_PLANE_DESCRIPTOR"},
        {"{}", "UNSUPPORTED_DATA_PLANE_DESCRIPTOR_VERSION"},
        {with(R"("version":2,"token":"t","expiresAtUnixMs":1,)", kTcp, kUdp),
         "UNSUPPORTED_DATA_PLANE_DESCRIPTOR_VERSION"},
        {with(R"("version":"1","token":"t","expiresAtUnixMs":1,)", kTcp, kUdp),
         "UNSUPPORTED_DATA_PLANE_DESCRIPTOR_VERSION"},
        // version decides before a broken token
        {with(R"("version":2,"token":"","expiresAtUnixMs":1,)", kTcp, kUdp),
         "UNSUPPORTED_DATA_PLANE_DESCRIPTOR_VERSION"},
        {with(R"("version":1,"token":"","expiresAtUnixMs":1,)", kTcp, kUdp), "INVALID_DATA_PLANE_DESCRIPTOR"},
        {with(R"("version":1,"token":5,"expiresAtUnixMs":1,)", kTcp, kUdp), "INVALID_DATA_PLANE_DESCRIPTOR"},
        {with(R"("version":1,"token":"t","expiresAtUnixMs":0,)", kTcp, kUdp), "INVALID_DATA_PLANE_DESCRIPTOR"},
        {with(R"("version":1,"token":"t","expiresAtUnixMs":1.5,)", kTcp, kUdp), "INVALID_DATA_PLANE_DESCRIPTOR"},
        {with(R"("version":1,"token":"t","expiresAtUnixMs":1e20,)", kTcp, kUdp), "INVALID_DATA_PLANE_DESCRIPTOR"},
        {R"({"version":1,"token":"t","expiresAtUnixMs":1})", "INVALID_DATA_PLANE_DESCRIPTOR"},
        {R"({"version":1,"token":"t","expiresAtUnixMs":1,"transports":[]})", "INVALID_DATA_PLANE_DESCRIPTOR"},
        // without tcp: whatever rawUdp holds
        {with(kTop, "", kUdp.substr(1)), "TCP_DATA_PLANE_UNAVAILABLE"},
        {with(kTop, "", R"("rawUdp":{})"), "TCP_DATA_PLANE_UNAVAILABLE"},
        {with(kTop, R"("tcp":{"host":"","port":4000,"frameMaxBytes":65536})", kUdp), "INVALID_DATA_PLANE_DESCRIPTOR"},
        {with(kTop, R"("tcp":{"host":"h","port":0,"frameMaxBytes":65536})", kUdp), "INVALID_DATA_PLANE_DESCRIPTOR"},
        {with(kTop, R"("tcp":{"host":"h","port":65536,"frameMaxBytes":65536})", kUdp), "INVALID_DATA_PLANE_DESCRIPTOR"},
        {with(kTop, R"("tcp":{"host":"h","port":443.5,"frameMaxBytes":65536})", kUdp), "INVALID_DATA_PLANE_DESCRIPTOR"},
        {with(kTop, R"("tcp":{"host":"h","port":443,"frameMaxBytes":"65536"})", kUdp), "INVALID_DATA_PLANE_DESCRIPTOR"},
        {with(kTop, R"("tcp":{"host":"h","port":443,"frameMaxBytes":4294967296})", kUdp),
         "INVALID_DATA_PLANE_DESCRIPTOR"},
        // complete tcp, no rawUdp
        {with(kTop, kTcp, ""), "UDP_DATA_PLANE_UNAVAILABLE"},
        {with(kTop, kTcp, R"(,"rawUdp":{"host":"u","port":-1,"payloadMaxBytes":1200})"),
         "INVALID_DATA_PLANE_DESCRIPTOR"},
        {with(kTop, kTcp, R"(,"rawUdp":{"host":"u","port":4001,"payloadMaxBytes":0})"),
         "INVALID_DATA_PLANE_DESCRIPTOR"},
        {with(kTop, kTcp, R"(,"rawUdp":{"port":4001,"payloadMaxBytes":5})"), "INVALID_DATA_PLANE_DESCRIPTOR"},
    };
    for (const auto& [json, expected] : cases) {
        DataPlaneDescriptor descriptor;
        // Seeding both outputs with "stale" shows that the parser overwrites them on every path.
        descriptor.room_id = "stale";
        std::string error = "stale";
        const bool ok = parse_data_plane_descriptor(json, descriptor, error);
        // Success is expected exactly when no error code is listed.
        EXPECT_EQ(ok, expected.empty()) << json;
        // On success the error must come back empty, not left as "stale".
        EXPECT_EQ(error, expected) << json;
        // None of these JSON texts carries a room id, so an empty room_id proves the parser resets
        // the whole descriptor, whether it accepts or rejects.
        EXPECT_EQ(descriptor.room_id, "") << json;
    }
}

// The single top-level token and expiry are copied into the tcp entry, and the token also into the
// udp entry.
TEST(HostbridgeDescriptor, StoresEveryValueAndCopiesTheToken) {
    DataPlaneDescriptor descriptor;
    std::string error;
    ASSERT_TRUE(parse_data_plane_descriptor(with(kTop, kTcp, kUdp), descriptor, error)) << error;
    EXPECT_EQ(descriptor.tcp.host, "relay.local");
    EXPECT_EQ(descriptor.tcp.port, 4000);
    EXPECT_EQ(descriptor.tcp.token, "tok");
    // 1700000000000 exceeds the 32-bit range, so this only passes if the expiry is stored without
    // truncation.
    EXPECT_EQ(descriptor.tcp.expires_at_unix_ms, 1700000000000u);
    EXPECT_EQ(descriptor.tcp.frame_max_bytes, 65536u);
    EXPECT_EQ(descriptor.udp.host, "relay-udp.local");
    EXPECT_EQ(descriptor.udp.port, 4001);
    EXPECT_EQ(descriptor.udp.token, "tok");
    EXPECT_EQ(descriptor.udp.payload_max_bytes, 1200u);
}

}  // namespace
}  // namespace zeq::hostbridge
