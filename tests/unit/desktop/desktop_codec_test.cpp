/*
 * Unit tests for the desktop session codec, the frame header and the identifier generator.
 * Encoders are checked by parsing their output with the generated protobuf classes. Decoders are
 * fed bytes serialized from protobuf messages built in the test, so each direction is compared
 * with the schema and not with the other direction. Failure cases check the whole SdkError: code,
 * message, category and retryable flag. The frame tests cover the four-byte little-endian length
 * prefix and its bounds, and the identifier test samples many ids for format and uniqueness.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "desktop/desktop_codec.h"
#include "desktop/desktop_frame.h"
#include "desktop/identifier.h"
#include "desktop_session.pb.h"

namespace zeq::desktop {
namespace {

namespace pb = velto::desktop::sdk::session;

// Produces the exact wire bytes the protobuf library emits, so tests can compare codec output byte
// for byte or feed the decoder input that matches the schema.
std::vector<uint8_t> serialize(const google::protobuf::Message& message) {
    std::string bytes = message.SerializeAsString();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The smallest options that pass attach validation, a non-zero app id and a non-empty executable
// path; tests start from these and change single fields.
DesktopSessionOptions valid_options() {
    DesktopSessionOptions options;
    options.app_id = 4242;
    options.executable_path = "C:\\Games\\Demo\\demo.exe";
    options.process_id = 77;
    return options;
}

// Adapts a vector to the pointer-and-length decoder entry point. For an empty vector, data() may
// be null, and the empty case expects a length error rather than a parse error.
bool decode(const std::vector<uint8_t>& bytes, DesktopServerMessage& message, SdkError& error) {
    return decode_server_message(bytes.data(), bytes.size(), message, error);
}

// --- attach request -----------------------------------------------------

TEST(DesktopCodecAttach, ValidationFailuresInOrder) {
    // Row order shows that the app id is checked before the path: with both missing, only
    // APP_ID_REQUIRED is reported.
    struct Case {
        uint32_t app_id;
        std::string path;
        std::string code;
        std::string message;
    } cases[] = {
        {0, "", "APP_ID_REQUIRED", "ZEQ appId is required"},
        {0, "game.exe", "APP_ID_REQUIRED", "ZEQ appId is required"},
        {5, "", "EXECUTABLE_PATH_REQUIRED", "Executable path is required for desktop session attach"},
    };
    for (const auto& c : cases) {
        DesktopSessionOptions options;
        options.app_id = c.app_id;
        options.executable_path = c.path;
        std::vector<uint8_t> payload;
        SdkError error;
        // Pre-filled so the test can see that a failing encode replaces the whole error, not just
        // its code and message.
        error.channel_state = "stale";
        EXPECT_FALSE(encode_attach_request(options, payload, error));
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.category, "validation");
        EXPECT_FALSE(error.retryable);
        EXPECT_TRUE(error.channel_state.empty()) << "every field of the error is overwritten";
    }
}

// Also sets the optional version and engine fields, so every attach field is checked after
// parsing. protocol_version is not taken from the options and must come out as the string "1".
TEST(DesktopCodecAttach, CarriesEveryFieldAndProtocolOne) {
    DesktopSessionOptions options = valid_options();
    options.sdk_version = "9.9.9";
    options.engine = "custom";
    options.engine_version = "3.2.3";
    std::vector<uint8_t> payload;
    SdkError error;
    ASSERT_TRUE(encode_attach_request(options, payload, error));

    pb::DesktopSessionClientMessage parsed;
    // Parsing with the generated class instead of the codec's own decoder ties the check to the
    // schema.
    ASSERT_TRUE(parsed.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
    ASSERT_EQ(parsed.body_case(), pb::DesktopSessionClientMessage::kAttach);
    const auto& attach = parsed.attach();
    EXPECT_EQ(attach.protocol_version(), "1");
    EXPECT_EQ(attach.sdk_version(), "9.9.9");
    EXPECT_EQ(attach.engine(), "custom");
    EXPECT_EQ(attach.engine_version(), "3.2.3");
    EXPECT_EQ(attach.app_id(), 4242u);
    EXPECT_EQ(attach.executable_path(), "C:\\Games\\Demo\\demo.exe");
    EXPECT_EQ(attach.process_id(), 77u);
}

// --- command request ----------------------------------------------------

TEST(DesktopCodecCommand, RoundTripsFieldsAndUnknownType) {
    DesktopCommandRequest request;
    request.request_id = "abc";
    request.command_type = 99;  // unknown to us: passed on unchanged
    request.string_value = "ACH_FIRST_BLOOD";
    request.content_json = "{\"progressValue\":3}";
    // Includes a zero byte and 0xFF to show that content_bytes is carried as binary, not as a C
    // string.
    request.content_bytes = {0x00, 0xFF, 0x10};
    std::vector<uint8_t> payload;
    SdkError error;
    ASSERT_TRUE(encode_command_request(request, payload, error));

    pb::DesktopSessionClientMessage parsed;
    ASSERT_TRUE(parsed.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
    ASSERT_EQ(parsed.body_case(), pb::DesktopSessionClientMessage::kCommand);
    EXPECT_EQ(parsed.command().request_id(), "abc");
    EXPECT_EQ(static_cast<int>(parsed.command().command()), 99);
    EXPECT_EQ(parsed.command().string_value(), "ACH_FIRST_BLOOD");
    EXPECT_EQ(parsed.command().content_json(), "{\"progressValue\":3}");
    // The explicit length 3 keeps the leading zero byte, where the one-argument string constructor
    // would stop.
    EXPECT_EQ(parsed.command().content_bytes(), std::string("\x00\xFF\x10", 3));
}

TEST(DesktopCodecCommand, EmptyBytesEncodeLikeUnset) {
    DesktopCommandRequest request;
    request.request_id = "id-1";
    request.command_type = 1;
    std::vector<uint8_t> payload;
    SdkError error;
    // The expected message sets only the request id and the command (type 1 is the ping
    // enumerator). Equal bytes therefore prove that empty string_value, content_json and
    // content_bytes are left off the wire, as unset fields are.
    ASSERT_TRUE(encode_command_request(request, payload, error));

    pb::DesktopSessionClientMessage expected;
    expected.mutable_command()->set_request_id("id-1");
    expected.mutable_command()->set_command(pb::DESKTOP_SESSION_COMMAND_TYPE_PING_DESKTOP_SESSION);
    EXPECT_EQ(payload, serialize(expected));
}

// Only request_id is missing. The failure still uses the INVALID_PROTOBUF_PAYLOAD code, not a code
// of its own, with category validation.
TEST(DesktopCodecCommand, RequiresRequestId) {
    DesktopCommandRequest request;
    request.command_type = 1;
    std::vector<uint8_t> payload;
    SdkError error;
    EXPECT_FALSE(encode_command_request(request, payload, error));
    EXPECT_EQ(error.code, "INVALID_PROTOBUF_PAYLOAD");
    EXPECT_EQ(error.message, "Desktop command request id is required");
    EXPECT_EQ(error.category, "validation");
    EXPECT_FALSE(error.retryable);
}

// --- decoding -----------------------------------------------------------

TEST(DesktopCodecDecode, PayloadLengthAndParseFailures) {
    // The rows cover each rejection stage in turn: a length outside 1..kDesktopMaxPayloadBytes,
    // bytes the parser refuses, and a message that parses but has no body. An empty server message
    // serializes to zero bytes and would hit the length check instead, which is why the last row
    // swaps in bytes that parse.
    struct Case {
        std::vector<uint8_t> bytes;
        std::string message;
    } cases[] = {
        {{}, "Desktop session payload length is invalid"},
        {std::vector<uint8_t>(kDesktopMaxPayloadBytes + 1, 0x08), "Desktop session payload length is invalid"},
        // exactly 16 MiB passes the length check and then fails to parse
        {std::vector<uint8_t>(kDesktopMaxPayloadBytes, 0x00), "Could not parse desktop session protobuf payload"},
        {{0x0A, 0x05, 0x01}, "Could not parse desktop session protobuf payload"},
        // a well-formed message with no body member
        {serialize(pb::DesktopSessionServerMessage()).empty() ? std::vector<uint8_t>{0x30, 0x01}
                                                              // unknown varint field 6: parses, no body
                                                              : serialize(pb::DesktopSessionServerMessage()),
         "Unsupported desktop session server message"},
    };
    for (const auto& c : cases) {
        DesktopServerMessage message;
        SdkError error;
        // Streams the expected message so a failing row can be told apart.
        EXPECT_FALSE(decode(c.bytes, message, error)) << c.message;
        EXPECT_EQ(error.code, "INVALID_PROTOBUF_PAYLOAD");
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.category, "validation");
        EXPECT_FALSE(error.retryable);
    }
}

// An attached body without a capabilities sub-message must still give a full map: exactly eight
// keys (1, 3, 4, 6, 7, 8, 9 and 10), each false, with no entry for 2 or 5.
TEST(DesktopCodecDecode, AttachedWithoutCapabilitiesHasEightFalseEntries) {
    pb::DesktopSessionServerMessage server;
    server.mutable_attached()->set_user_id("u1");
    DesktopServerMessage message;
    SdkError error;
    ASSERT_TRUE(decode(serialize(server), message, error));
    EXPECT_EQ(message.kind, DesktopServerMessageKind::attached);
    EXPECT_EQ(message.session.user_id, "u1");
    EXPECT_EQ(message.session.capabilities.size(), 8u);
    for (int field : {1, 3, 4, 6, 7, 8, 9, 10}) {
        ASSERT_EQ(message.session.capabilities.count(field), 1u) << field;
        EXPECT_FALSE(message.session.capabilities.at(field));
    }
    // Absent keys are checked with count, since looking them up with at() would not return a
    // value.
    EXPECT_EQ(message.session.capabilities.count(2), 0u);
    EXPECT_EQ(message.session.capabilities.count(5), 0u);
    EXPECT_TRUE(message.session.user_profile.nickname.empty());
}

// Sets every snapshot field that the decoder maps, plus two capabilities, to check each is copied.
// Leaderboard stays unset and must read false.
TEST(DesktopCodecDecode, AttachedCopiesSessionProfileAndCapabilities) {
    pb::DesktopSessionServerMessage server;
    auto* attached = server.mutable_attached();
    attached->set_desktop_session_id("s-1");
    attached->set_user_id("user");
    attached->set_account_id("acct");
    attached->set_login_state("signed-in");
    attached->set_app_id(4242);
    attached->mutable_capabilities()->set_achievements(true);
    attached->mutable_capabilities()->set_share(true);
    attached->set_validated_executable_path("C:\\x.exe");
    attached->set_install_root("C:\\");
    attached->set_message("hi");
    attached->mutable_user_profile()->set_nickname("Nick");
    attached->mutable_user_profile()->set_display_tag("#1");
    attached->mutable_user_profile()->set_avatar_available(true);
    attached->mutable_user_profile()->set_avatar_version("v3");
    attached->set_channel_state("open");
    attached->set_attach_state("ok");
    attached->set_attach_source("pipe");
    attached->set_anti_addiction_status_json("{\"a\":1}");
    attached->set_anti_addiction_event_json("{\"b\":2}");
    attached->set_desktop_protocol_version("1");

    DesktopServerMessage message;
    SdkError error;
    ASSERT_TRUE(decode(serialize(server), message, error));
    const DesktopSessionSnapshot& s = message.session;
    EXPECT_EQ(s.desktop_session_id, "s-1");
    EXPECT_EQ(s.account_id, "acct");
    EXPECT_EQ(s.login_state, "signed-in");
    EXPECT_EQ(s.app_id, 4242u);
    EXPECT_EQ(s.validated_executable_path, "C:\\x.exe");
    EXPECT_EQ(s.install_root, "C:\\");
    EXPECT_EQ(s.message, "hi");
    EXPECT_EQ(s.user_profile.nickname, "Nick");
    EXPECT_EQ(s.user_profile.display_tag, "#1");
    EXPECT_TRUE(s.user_profile.avatar_available);
    EXPECT_EQ(s.user_profile.avatar_version, "v3");
    EXPECT_EQ(s.channel_state, "open");
    EXPECT_EQ(s.attach_state, "ok");
    EXPECT_EQ(s.attach_source, "pipe");
    EXPECT_EQ(s.anti_addiction_status_json, "{\"a\":1}");
    EXPECT_EQ(s.anti_addiction_event_json, "{\"b\":2}");
    EXPECT_EQ(s.desktop_protocol_version, "1");
    EXPECT_TRUE(s.capabilities.at(capability::kAchievements));
    EXPECT_TRUE(s.capabilities.at(capability::kShare));
    EXPECT_FALSE(s.capabilities.at(capability::kLeaderboard));
}

// One DesktopServerMessage and SdkError are reused across three decodes, and each kind's fields
// are checked right after its own decode.
TEST(DesktopCodecDecode, OtherKinds) {
    pb::DesktopSessionServerMessage result;
    result.mutable_command_result()->set_request_id("r");
    result.mutable_command_result()->set_success(true);
    result.mutable_command_result()->set_code("OK");
    result.mutable_command_result()->set_message("m");
    result.mutable_command_result()->set_content_json("{}");
    result.mutable_command_result()->set_content_bytes(std::string("\x01\x00\x02", 3));
    DesktopServerMessage message;
    SdkError error;
    ASSERT_TRUE(decode(serialize(result), message, error));
    EXPECT_EQ(message.kind, DesktopServerMessageKind::command_result);
    EXPECT_EQ(message.result.request_id, "r");
    EXPECT_TRUE(message.result.success);
    EXPECT_EQ(message.result.code, "OK");
    EXPECT_EQ(message.result.message, "m");
    EXPECT_EQ(message.result.content_json, "{}");
    // Binary content must come back as the vector {1, 0, 2} with the zero byte kept.
    EXPECT_EQ(message.result.content_bytes, (std::vector<uint8_t>{1, 0, 2}));

    pb::DesktopSessionServerMessage detached;
    detached.mutable_detached();  // empty reason is allowed
    ASSERT_TRUE(decode(serialize(detached), message, error));
    EXPECT_EQ(message.kind, DesktopServerMessageKind::detached);
    EXPECT_EQ(message.detach_reason, "");

    pb::DesktopSessionServerMessage anti;
    // The JSON fields are not validated: malformed text and a bare array pass through unchanged.
    anti.mutable_anti_addiction_changed()->set_anti_addiction_status_json("not json {");
    anti.mutable_anti_addiction_changed()->set_anti_addiction_event_json("[1]");
    ASSERT_TRUE(decode(serialize(anti), message, error));
    EXPECT_EQ(message.kind, DesktopServerMessageKind::anti_addiction_changed);
    EXPECT_EQ(message.anti_addiction_status_json, "not json {");
    EXPECT_EQ(message.anti_addiction_event_json, "[1]");
}

// The rule the rows encode: retryable is false when the category is exactly "validation" or the
// code is exactly FORBIDDEN, APP_ID_MISMATCH, EXECUTABLE_PATH_NOT_ALLOWED or UNAUTHORIZED, and
// true otherwise. For example, BUSY with category Validation is retryable because matching is
// case-sensitive.
TEST(DesktopCodecDecode, DesktopErrorsGetTheRetryableRule) {
    struct Case {
        std::string code;
        std::string category;
        bool retryable;
    } cases[] = {
        {"ANYTHING", "validation", false},     {"FORBIDDEN", "channel", false},
        {"APP_ID_MISMATCH", "runtime", false}, {"EXECUTABLE_PATH_NOT_ALLOWED", "", false},
        {"UNAUTHORIZED", "channel", false},    {"DESKTOP_SESSION_REQUIRED", "channel", true},
        {"BUSY", "Validation", true},    // case-sensitive category
        {"forbidden", "channel", true},  // case-sensitive code
    };
    for (const auto& c : cases) {
        pb::DesktopSessionServerMessage server;
        auto* e = server.mutable_error();
        e->set_code(c.code);
        e->set_message("msg");
        e->set_category(c.category);
        e->set_channel_state("cs");
        e->set_attach_state("as");
        DesktopServerMessage message;
        SdkError error;
        // The decode itself succeeds, because a desktop error is a valid message. It is reported
        // in message.error, not in the out-parameter error.
        ASSERT_TRUE(decode(serialize(server), message, error));
        EXPECT_EQ(message.kind, DesktopServerMessageKind::error);
        EXPECT_EQ(message.error.code, c.code);
        EXPECT_EQ(message.error.message, "msg");
        EXPECT_EQ(message.error.category, c.category);
        EXPECT_EQ(message.error.channel_state, "cs");
        EXPECT_EQ(message.error.attach_state, "as");
        EXPECT_EQ(message.error.retryable, c.retryable) << c.code << "/" << c.category;
    }
}

// --- frame header -------------------------------------------------------

TEST(DesktopFrame, HeaderLimits) {
    // Bounds traced: 1 and 16777216 (16 MiB, the same limit as kDesktopMaxPayloadBytes) are
    // accepted. One above the limit, zero and 0xFFFFFFFF are rejected.
    struct Case {
        uint32_t length;
        bool ok;
    } cases[] = {{1, true}, {16777216, true}, {16777217, false}, {0, false}, {0xFFFFFFFFu, false}};
    for (const auto& c : cases) {
        uint8_t header[kDesktopFrameHeaderBytes];
        // The header is built with the encoder even for rejected lengths, so decode is tested on
        // encoder output and not on a hand-made array.
        encode_desktop_frame_header(c.length, header);
        uint32_t length = 0;
        SdkError error;
        EXPECT_EQ(decode_desktop_frame_header(header, length, error), c.ok) << c.length;
        if (c.ok) {
            EXPECT_EQ(length, c.length);
            // On success the error is left empty.
            EXPECT_TRUE(error.empty());
        } else {
            EXPECT_EQ(error.code, "INVALID_PROTOBUF_PAYLOAD");
            EXPECT_EQ(error.message, "Desktop session frame length is invalid");
            EXPECT_EQ(error.category, "validation");
            EXPECT_FALSE(error.retryable);
        }
    }
}

// A payload of 0x010203 bytes gives every header byte a distinct value. The prefix reads 03 02 01
// 00, lowest byte first, and the payload starts right after those four bytes.
TEST(DesktopFrame, LittleEndianLengthThenPayload) {
    std::vector<uint8_t> payload(0x010203, 0xAB);
    std::vector<uint8_t> frame = encode_desktop_frame(payload);
    ASSERT_EQ(frame.size(), payload.size() + 4);
    EXPECT_EQ(frame[0], 0x03);
    EXPECT_EQ(frame[1], 0x02);
    EXPECT_EQ(frame[2], 0x01);
    EXPECT_EQ(frame[3], 0x00);
    EXPECT_EQ(frame[4], 0xAB);
}

// --- identifiers --------------------------------------------------------

TEST(Identifier, Version4FormatAndNoRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string id = generate_identifier();
        // Ids are 32 lowercase hex digits with no dashes. Position 12 holds the version digit 4
        // and position 16 one of 8, 9, a or b, the layout of a random (version 4) UUID with its
        // hyphens removed.
        ASSERT_EQ(id.size(), 32u);
        for (char ch : id) {
            ASSERT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
        }
        ASSERT_EQ(id[12], '4') << id;
        ASSERT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    // 2000 draws must give 2000 distinct ids; any repeat would shrink the set.
    EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace zeq::desktop
