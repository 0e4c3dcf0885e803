/*
 * Tests the data-plane envelope codec: decode_envelope, validate_envelope, encode_envelope and the
 * in-place read_envelope_header. Expected wire bytes are written by hand with concat and
 * fragment_bytes, and envelopes are built in memory with p2p and with_fragment, so each test
 * compares one side against a fixed layout. Decoding cases check the exact error text after a
 * shared prefix. Validation cases check which rule is reported first, and that encode refuses the
 * same envelopes with the same text. Round trips compare only the fields a kind and route carry,
 * and the last test holds the in-place reader to the full decode on every input and every cut.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "network/data_plane_envelope.h"

namespace zeq::network {
namespace {

using Bytes = std::vector<uint8_t>;

// Every error text checked below starts with this prefix; the cases store only the part after it,
// and the loops add it back before comparing.
const std::string kPrefix = "DataPlaneEnvelope V1 ";

// Appends the pieces in order into one buffer, so expected layouts can be written piece by piece
// as they sit on the wire; an empty list gives an empty buffer.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The four P2P metadata bytes every hand-built P2P frame carries; ReadsEveryPartOfAFullEnvelope
// shows the decoder reads them back as kP2pMetadataKtpv.
const Bytes kKtpv = {'K', 'T', 'P', 'V'};
// A fixed 16-byte fragment id with a different value in each byte, so a copy that is shifted or
// cut short fails the comparisons.
const Bytes kFragmentId = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                           0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Fragment metadata: id, index, count, total length.
Bytes fragment_bytes(uint16_t index, uint16_t count, uint32_t total) {
    // Fragment metadata is 24 bytes: the 16-byte id, then index and count as 16-bit and total as
    // 32-bit, each most significant byte first. For example, index 1, count 3 and total 9 give the
    // id followed by 00 01 00 03 00 00 00 09.
    return concat({kFragmentId,
                   {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index), static_cast<uint8_t>(count >> 8),
                    static_cast<uint8_t>(count), static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                    static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)}});
}

// Builds a P2P envelope with its metadata set; flags, route and targets keep the defaults of
// DataPlaneEnvelope, so callers change the route themselves.
DataPlaneEnvelope p2p(uint8_t source_slot, Bytes payload) {
    DataPlaneEnvelope envelope;
    envelope.message_kind = kMessageKindP2p;
    envelope.p2p_metadata = kP2pMetadataKtpv;
    envelope.source_slot = source_slot;
    envelope.payload = std::move(payload);
    return envelope;
}

// Sets the fragment flag bit without clearing other flags, and sets has_fragment with all four
// fragment fields. Flag and has_fragment must agree, otherwise validation reports inconsistent
// metadata, as the "flag without metadata" and "metadata without flag" cases show.
DataPlaneEnvelope with_fragment(DataPlaneEnvelope envelope, uint16_t index, uint16_t count, uint32_t total) {
    envelope.flags |= kEnvelopeFlagFragment;
    envelope.has_fragment = true;
    std::copy(kFragmentId.begin(), kFragmentId.end(), envelope.fragment_id.begin());
    envelope.fragment_index = index;
    envelope.fragment_count = count;
    envelope.fragment_total_length = total;
    return envelope;
}

// --- decoding ------------------------------------------------------------

TEST(DataPlaneEnvelopeDecode, RefusesMalformedBytesWithTheRightText) {
    // One malformed input per row. Each base header is four bytes: flags, message kind, route kind
    // and source slot. Rows above the marker fail while reading; rows below it read fully but
    // break a validation rule.
    struct Case {
        const char* what;
        Bytes bytes;
        std::string text;  // without the common prefix
    } cases[] = {
        {"nothing", {}, "base header is truncated"},
        {"three bytes", {0x00, 0x01, 0x01}, "base header is truncated"},
        {"P2P without metadata", {0x00, 0x01, 0x01, 0x05}, "P2P metadata is truncated"},
        {"P2P with 3 metadata bytes", {0x00, 0x01, 0x01, 0x05, 'K', 'T', 'P'}, "P2P metadata is truncated"},
        {"direct route without its slot", {0x00, 0x01, 0x02, 0x05}, "direct route is truncated"},
        {"mask of 7 bytes", {0x00, 0x01, 0x03, 0x05, 0, 0, 0, 0, 0, 0, 1}, "target mask is truncated"},
        {"route kind 4", {0x00, 0x01, 0x04, 0x05, 'K', 'T', 'P', 'V'}, "route kind is invalid"},
        {"route kind 255", {0x00, 0x0B, 0xFF, 0x05}, "route kind is invalid"},
        {"message kind 25", {0x00, 0x19, 0x01, 0x05}, "message kind is invalid"},
        {"custom without length", {0x00, 0x00, 0x01, 0x05}, "custom type length is truncated"},
        {"custom length 0", {0x00, 0x00, 0x01, 0x05, 0x00, 'x'}, "custom type is truncated"},
        {"custom shorter than its length", {0x00, 0x00, 0x01, 0x05, 0x03, 'a', 'b'}, "custom type is truncated"},
        {"fragment metadata 23 bytes", concat({{0x02, 0x01, 0x01, 0x05}, kKtpv, Bytes(23, 0x01)}),
         "fragment metadata is truncated"},
        // What decodes but does not validate.
        {"flags 4", {0x04, 0x0B, 0x01, 0x05}, "header is invalid"},
        {"flags 255", {0xFF, 0x0B, 0x01, 0x05}, "header is invalid"},
        {"source slot 65", {0x00, 0x0B, 0x01, 0x41}, "header is invalid"},
        {"direct to slot 0", {0x00, 0x0B, 0x02, 0x05, 0x00}, "route is invalid"},
        {"direct to slot 65", {0x00, 0x0B, 0x02, 0x05, 0x41}, "route is invalid"},
        {"empty mask", {0x00, 0x0B, 0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}, "route is invalid"},
        {"fragment flag on custom kind", {0x02, 0x00, 0x01, 0x05, 0x01, 'x', 'y'}, "fragment metadata is inconsistent"},
        {"fragment flag on keepalive", {0x02, 0x0B, 0x00, 0x05}, "fragment metadata is inconsistent"},
        {"fragment index 3 of 3", concat({{0x02, 0x01, 0x01, 0x05}, kKtpv, fragment_bytes(3, 3, 10)}),
         "fragment metadata is invalid"},
        {"fragment count 0", concat({{0x02, 0x01, 0x01, 0x05}, kKtpv, fragment_bytes(0, 0, 10)}),
         "fragment metadata is invalid"},
        {"fragment total 0", concat({{0x02, 0x01, 0x01, 0x05}, kKtpv, fragment_bytes(0, 1, 0)}),
         "fragment metadata is invalid"},
    };
    // Each case decodes into a fresh output and error, and the error must equal the prefix plus
    // the suffix exactly, not merely contain it.
    for (const Case& c : cases) {
        DataPlaneEnvelope out;
        std::string error;
        EXPECT_FALSE(decode_envelope(c.bytes, out, error)) << c.what;
        EXPECT_EQ(error, kPrefix + c.text) << c.what;
    }
}

// Flags 3 set both the keepalive and fragment bits, kind 1 is P2P, route 3 is the target mask and
// 0x40 is source slot 64. The mask bytes 80 00 00 00 00 00 00 05 read back as 0x8000000000000005,
// then come the metadata, the 24 fragment bytes and a two-byte payload.
TEST(DataPlaneEnvelopeDecode, ReadsEveryPartOfAFullEnvelope) {
    const Bytes bytes = concat({{0x03, 0x01, 0x03, 0x40},
                                {0x80, 0, 0, 0, 0, 0, 0, 0x05},
                                kKtpv,
                                fragment_bytes(2, 7, 0x01020304),
                                {'h', 'i'}});
    DataPlaneEnvelope out;
    std::string error;
    ASSERT_TRUE(decode_envelope(bytes, out, error)) << error;
    EXPECT_EQ(out.flags, 3);
    EXPECT_EQ(out.message_kind, kMessageKindP2p);
    EXPECT_EQ(out.route_kind, kRouteTargetMask);
    EXPECT_EQ(out.source_slot, 64);
    EXPECT_EQ(out.target_mask, 0x8000000000000005ull);
    EXPECT_EQ(out.p2p_metadata, kP2pMetadataKtpv);
    EXPECT_TRUE(out.has_fragment);
    EXPECT_TRUE(std::equal(kFragmentId.begin(), kFragmentId.end(), out.fragment_id.begin()));
    EXPECT_EQ(out.fragment_index, 2);
    EXPECT_EQ(out.fragment_count, 7);
    EXPECT_EQ(out.fragment_total_length, 0x01020304u);
    EXPECT_EQ(out.payload, (Bytes{'h', 'i'}));
}

TEST(DataPlaneEnvelopeDecode, BroadcastAndHostRoutesHaveNoRouteBytes) {
    // The byte after the base header already belongs to the custom type.
    for (const uint8_t route : {kRouteRoomHost, kRouteBroadcast}) {
        // Routes 0 and 1 carry no route bytes, so byte 4 (0x02) is read as the custom type length,
        // 'o' and 'k' as the type, and only 0xEE is left as payload.
        const Bytes bytes = {0x00, 0x00, route, 0x02, 0x02, 'o', 'k', 0xEE};
        DataPlaneEnvelope out;
        std::string error;
        ASSERT_TRUE(decode_envelope(bytes, out, error)) << error;
        EXPECT_EQ(out.route_kind, route);
        EXPECT_EQ(out.target_slot, 0);
        EXPECT_EQ(out.custom_type, "ok");
        EXPECT_EQ(out.payload, (Bytes{0xEE}));
    }
    // A flag-free keepalive with nothing after its header is complete.
    DataPlaneEnvelope keepalive;
    std::string error;
    // Kind 11 carries no kind bytes, so these four bytes are a whole envelope with an empty
    // payload; flags 1 sets only the keepalive bit.
    ASSERT_TRUE(decode_envelope(Bytes{0x01, 0x0B, 0x00, 0x03}, keepalive, error)) << error;
    EXPECT_EQ(keepalive.message_kind, kMessageKindKeepalive);
    EXPECT_TRUE(keepalive.payload.empty());
}

// The output starts full of fragment data, a custom type, a target slot and a mask, then a bare
// keepalive broadcast is decoded into it. Every field the keepalive does not carry must come back
// at zero or empty, so decode has to reset the whole output, not only write what it reads.
TEST(DataPlaneEnvelopeDecode, OverwritesEveryFieldOfTheOutput) {
    DataPlaneEnvelope out = with_fragment(p2p(9, {1, 2, 3}), 1, 2, 3);
    out.custom_type = "stale";
    out.target_slot = 4;
    out.target_mask = 0xFF;
    std::string error;
    ASSERT_TRUE(decode_envelope(Bytes{0x00, 0x0B, 0x01, 0x02}, out, error)) << error;
    EXPECT_EQ(out.flags, 0);
    EXPECT_TRUE(out.custom_type.empty());
    EXPECT_EQ(out.target_slot, 0);
    EXPECT_EQ(out.target_mask, 0u);
    EXPECT_EQ(out.p2p_metadata, 0u);
    EXPECT_FALSE(out.has_fragment);
    EXPECT_EQ(out.fragment_count, 0);
    EXPECT_EQ(out.fragment_id, (std::array<uint8_t, 16>{}));
    EXPECT_TRUE(out.payload.empty());
}

// Encodes the largest P2P header, 4 base bytes, an 8-byte mask, 4 metadata bytes and 24 fragment
// bytes, with a 3-byte payload, then decodes every prefix of it.
TEST(DataPlaneEnvelopeDecode, EveryCutInsideTheHeaderIsTruncatedNeverMisread) {
    DataPlaneEnvelope full = with_fragment(p2p(3, {'x', 'y', 'z'}), 0, 1, 3);
    full.route_kind = kRouteTargetMask;
    full.target_mask = 0b110;
    Bytes bytes;
    std::string error;
    ASSERT_TRUE(encode_envelope(full, bytes, error)) << error;
    // The header length is the encoded size minus the three payload bytes.
    const size_t header = bytes.size() - 3;
    ASSERT_EQ(header, 40u);  // the largest P2P header
    for (size_t size = 0; size <= bytes.size(); ++size) {
        // An exact-size copy: reading past it would be reading past the input.
        const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        DataPlaneEnvelope out;
        const bool ok = decode_envelope(cut, out, error);
        // A cut inside the header must report a truncation and never another error, such as an
        // invalid route read from half a mask. From 40 bytes on, whatever follows is payload, so
        // cuts of 40 to 43 bytes give payloads of 0 to 3 bytes.
        if (size < header) {
            EXPECT_FALSE(ok) << size;
            EXPECT_NE(error.find(" is truncated"), std::string::npos) << size << ": " << error;
        } else {
            ASSERT_TRUE(ok) << size << ": " << error;
            EXPECT_EQ(out.payload, Bytes(cut.begin() + static_cast<std::ptrdiff_t>(header), cut.end()));
        }
    }
}

// --- validation and encoding ----------------------------------------------

TEST(DataPlaneEnvelopeValidate, ReportsTheFirstBrokenRule) {
    // The base envelope is valid by itself: a keepalive to the room host from slot 2 with no
    // targets. Each case changes only what it names, so the reported rule comes from that change.
    auto keepalive = [] {
        DataPlaneEnvelope envelope;
        envelope.message_kind = kMessageKindKeepalive;
        envelope.route_kind = kRouteRoomHost;
        envelope.source_slot = 2;
        return envelope;
    };
    struct Case {
        const char* what;
        DataPlaneEnvelope envelope;
        std::string text;
    };
    std::vector<Case> cases;
    // Copies the base, applies the change and records the expected suffix; the generic lambda
    // parameter lets each change be written as a small lambda.
    auto add = [&](const char* what, const std::string& text, auto change) {
        DataPlaneEnvelope envelope = keepalive();
        change(envelope);
        cases.push_back({what, envelope, text});
    };
    add("flags 4", "header is invalid", [](auto& e) { e.flags = 4; });
    add("source slot 65", "header is invalid", [](auto& e) { e.source_slot = 65; });
    // The cases named "before ..." fix the order of checks: the header is checked before the
    // route, the route before the message kind, and the message kind before the fragment metadata.
    add("flags 4 before a bad route", "header is invalid", [](auto& e) {
        e.flags = 4;
        e.route_kind = 9;
    });
    // The host route takes neither a target slot nor a mask, the direct route takes only a slot
    // from 1 to 64, and the mask route takes only a non-empty mask.
    add("host route with a target slot", "route is invalid", [](auto& e) { e.target_slot = 1; });
    add("broadcast with a mask", "route is invalid", [](auto& e) {
        e.route_kind = kRouteBroadcast;
        e.target_mask = 1;
    });
    add("direct to slot 0", "route is invalid", [](auto& e) { e.route_kind = kRouteDirect; });
    add("direct to slot 65", "route is invalid", [](auto& e) {
        e.route_kind = kRouteDirect;
        e.target_slot = 65;
    });
    add("direct with a mask", "route is invalid", [](auto& e) {
        e.route_kind = kRouteDirect;
        e.target_slot = 3;
        e.target_mask = 4;
    });
    add("empty mask", "route is invalid", [](auto& e) { e.route_kind = kRouteTargetMask; });
    add("mask with a target slot", "route is invalid", [](auto& e) {
        e.route_kind = kRouteTargetMask;
        e.target_mask = 1;
        e.target_slot = 1;
    });
    add("route kind 4 before a bad kind", "route is invalid", [](auto& e) {
        e.route_kind = 4;
        e.message_kind = 25;
    });
    // A custom type must be 1 to 255 bytes long, since its length goes in one byte;
    // WritesTheExactLayout shows that 255 bytes are accepted.
    add("custom without a type", "custom type is invalid", [](auto& e) { e.message_kind = kMessageKindCustom; });
    add("custom type of 256 bytes", "custom type is invalid", [](auto& e) {
        e.message_kind = kMessageKindCustom;
        e.custom_type = std::string(256, 't');
    });
    add("message kind 25", "message kind is invalid", [](auto& e) { e.message_kind = 25; });
    add("message kind 25 before fragment trouble", "message kind is invalid", [](auto& e) {
        e.message_kind = 25;
        e.has_fragment = true;
    });
    add("flag without metadata", "fragment metadata is inconsistent", [](auto& e) {
        e.message_kind = kMessageKindP2p;
        e.flags = kEnvelopeFlagFragment;
    });
    add("metadata without flag", "fragment metadata is inconsistent", [](auto& e) {
        e = with_fragment(p2p(2, {}), 0, 1, 1);
        e.flags = 0;
    });
    add("flag 2 on custom kind", "fragment metadata is inconsistent", [](auto& e) {
        e.message_kind = kMessageKindCustom;
        e.custom_type = "t";
        e.flags = kEnvelopeFlagFragment;
        e.has_fragment = true;
    });
    // The fragment index must be below the count, the count above 0 and the total length above 0;
    // index 3 of 3 fails because indices run from 0 to 2.
    add("index 3 of 3", "fragment metadata is invalid", [](auto& e) { e = with_fragment(p2p(2, {}), 3, 3, 9); });
    add("count 0", "fragment metadata is invalid", [](auto& e) { e = with_fragment(p2p(2, {}), 0, 0, 9); });
    add("total length 0", "fragment metadata is invalid", [](auto& e) { e = with_fragment(p2p(2, {}), 0, 1, 0); });

    // Encode must refuse every envelope that validation refuses, with the same text.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(validate_envelope(c.envelope, error)) << c.what;
        EXPECT_EQ(error, kPrefix + c.text) << c.what;
        // The output starts non-empty and is not checked after a refusal; only the result and the
        // error text are.
        Bytes out = {0x55};
        error.clear();
        EXPECT_FALSE(encode_envelope(c.envelope, out, error)) << c.what;
        EXPECT_EQ(error, kPrefix + c.text) << c.what;
    }
}

// Each case pairs an envelope with its exact bytes: the base header, then the route bytes, then
// the kind bytes, then the payload.
TEST(DataPlaneEnvelopeEncode, WritesTheExactLayout) {
    struct Case {
        const char* what;
        DataPlaneEnvelope envelope;
        Bytes bytes;
    };
    std::vector<Case> cases;
    {
        DataPlaneEnvelope e = p2p(5, {0xAB});
        e.route_kind = kRouteTargetMask;
        e.target_mask = 1;  // slot 1 alone
        // A mask of 1 is written as seven zero bytes followed by 01.
        cases.push_back({"mask, most significant byte first", e,
                         concat({{0x00, 0x01, 0x03, 0x05}, {0, 0, 0, 0, 0, 0, 0, 1}, kKtpv, {0xAB}})});
    }
    {
        DataPlaneEnvelope e = with_fragment(p2p(64, {'p'}), 1, 2, 300);
        e.route_kind = kRouteDirect;
        e.target_slot = 64;
        // A direct route adds one byte for the target slot, 0x40 for slot 64, and the fragment
        // flag gives flags 0x02 plus 24 fragment bytes after the metadata; a total of 300 is
        // written as 00 00 01 2C.
        cases.push_back({"direct P2P fragment", e,
                         concat({{0x02, 0x01, 0x02, 0x40, 0x40}, kKtpv, fragment_bytes(1, 2, 300), {'p'}})});
    }
    {
        DataPlaneEnvelope e;
        e.custom_type = "abc";
        e.source_slot = 7;
        e.p2p_metadata = 0x01020304;  // not carried by kind 0
        e.payload = {'z'};
        // A default envelope is written as flags 0, kind 0 and route 1, so only the custom type
        // length and the type sit between the header and the payload.
        cases.push_back({"custom broadcast", e, {0x00, 0x00, 0x01, 0x07, 0x03, 'a', 'b', 'c', 'z'}});
    }
    {
        DataPlaneEnvelope e;
        e.flags = kEnvelopeFlagKeepalive;
        e.message_kind = kMessageKindKeepalive;
        e.route_kind = kRouteRoomHost;
        e.source_slot = 2;
        e.custom_type = std::string(300, 'x');  // not carried, so not checked
        e.p2p_metadata = kP2pMetadataKtpv;      // neither
        cases.push_back({"keepalive carries only its header", e, {0x01, 0x0B, 0x00, 0x02}});
    }
    {
        DataPlaneEnvelope e;
        e.custom_type = std::string(255, 'c');
        Bytes bytes = {0x00, 0x00, 0x01, 0x00, 0xFF};
        bytes.insert(bytes.end(), 255, 'c');
        // The longest custom type: length byte 0xFF, then 255 type bytes and an empty payload; the
        // default source slot 0 passes validation here.
        cases.push_back({"custom type of 255 bytes", e, bytes});
    }
    for (const Case& c : cases) {
        Bytes out = {0x99, 0x99};  // replaced, not appended to
        std::string error;
        ASSERT_TRUE(encode_envelope(c.envelope, out, error)) << c.what << ": " << error;
        EXPECT_EQ(out, c.bytes) << c.what;
    }
}

// Fields that the kind and route carry; the others do not survive the wire.
void expect_same_carried_fields(const DataPlaneEnvelope& sent, const DataPlaneEnvelope& got, const std::string& what) {
    // Flags, kinds, slots, mask, payload and has_fragment are carried by every kind and route, so
    // they must always match.
    EXPECT_EQ(got.flags, sent.flags) << what;
    EXPECT_EQ(got.message_kind, sent.message_kind) << what;
    EXPECT_EQ(got.route_kind, sent.route_kind) << what;
    EXPECT_EQ(got.source_slot, sent.source_slot) << what;
    EXPECT_EQ(got.target_slot, sent.target_slot) << what;
    EXPECT_EQ(got.target_mask, sent.target_mask) << what;
    EXPECT_EQ(got.payload, sent.payload) << what;
    EXPECT_EQ(got.has_fragment, sent.has_fragment) << what;
    // Only kind 0 carries a custom type and only kind 1 carries P2P metadata; for any other kind
    // they come back empty and zero.
    if (sent.message_kind == kMessageKindCustom) {
        EXPECT_EQ(got.custom_type, sent.custom_type) << what;
    } else {
        EXPECT_TRUE(got.custom_type.empty()) << what;
    }
    EXPECT_EQ(got.p2p_metadata, sent.message_kind == kMessageKindP2p ? sent.p2p_metadata : 0u) << what;
    // Fragment fields are compared only when the sent envelope has a fragment, since has_fragment
    // itself is already compared above.
    if (sent.has_fragment) {
        EXPECT_EQ(got.fragment_id, sent.fragment_id) << what;
        EXPECT_EQ(got.fragment_index, sent.fragment_index) << what;
        EXPECT_EQ(got.fragment_count, sent.fragment_count) << what;
        EXPECT_EQ(got.fragment_total_length, sent.fragment_total_length) << what;
    }
}

// Covers every route with kinds 0, 1, 11 and 24, a fragment on P2P only, and payloads of 0, 1 and
// 1500 bytes, checking the exact encoded size before comparing the decoded fields.
TEST(DataPlaneEnvelopeRoundTrip, EveryKindAndRouteComesBackUnchanged) {
    struct Route {
        uint8_t kind;
        uint8_t target_slot;
        uint64_t target_mask;
        // The number of route bytes this route adds after the four-byte base header.
        size_t bytes;
    } routes[] = {{kRouteRoomHost, 0, 0, 0},
                  {kRouteBroadcast, 0, 0, 0},
                  {kRouteDirect, 64, 0, 1},
                  {kRouteTargetMask, 0, 0x8000000000000001ull, 8}};
    const Bytes payloads[] = {{}, {0x00}, Bytes(1500, 0x5A)};
    int checked = 0;
    for (const Route& route : routes) {
        for (const uint8_t kind : {uint8_t{0}, uint8_t{1}, uint8_t{11}, uint8_t{24}}) {
            for (const bool fragment : {false, true}) {
                // Fragment metadata is valid only on P2P, so every other kind skips the fragment
                // pass.
                if (fragment && kind != kMessageKindP2p) {
                    continue;
                }
                for (const Bytes& payload : payloads) {
                    // checked counts the cases encoded so far, so source slots cycle through 1 to
                    // 64 and the flags alternate between 0 and 1.
                    DataPlaneEnvelope sent = p2p(static_cast<uint8_t>(1 + checked % 64), payload);
                    sent.message_kind = kind;
                    sent.flags = static_cast<uint8_t>(checked % 2);  // keepalive bit passes through
                    sent.custom_type = kind == kMessageKindCustom ? "type/" + std::to_string(checked) : "";
                    sent.route_kind = route.kind;
                    sent.target_slot = route.target_slot;
                    sent.target_mask = route.target_mask;
                    if (fragment) {
                        sent = with_fragment(sent, 4, 5, 7000);
                    }
                    const std::string what = "kind " + std::to_string(kind) + " route " + std::to_string(route.kind) +
                                             " fragment " + std::to_string(fragment) + " payload " +
                                             std::to_string(payload.size());
                    Bytes bytes;
                    std::string error;
                    ASSERT_TRUE(encode_envelope(sent, bytes, error)) << what << ": " << error;
                    // For example, a fragmented P2P frame on the mask route with a 1500-byte
                    // payload is 4 + 8 + 28 + 1500 = 1540 bytes, and the custom type "type/3" adds
                    // 1 + 6 bytes.
                    const size_t kind_bytes = kind == kMessageKindCustom ? 1 + sent.custom_type.size()
                                              : kind == kMessageKindP2p  ? 4 + (fragment ? 24 : 0)
                                                                         : 0;
                    EXPECT_EQ(bytes.size(), 4 + route.bytes + kind_bytes + payload.size()) << what;
                    DataPlaneEnvelope got;
                    ASSERT_TRUE(decode_envelope(bytes, got, error)) << what << ": " << error;
                    expect_same_carried_fields(sent, got, what);
                    ++checked;
                }
            }
        }
    }
}

// --- reading in place --------------------------------------------------------

// read_envelope_header (what every received frame goes through, with its
// short way for plain P2P frames) must read exactly what decode_envelope
// reads: the same verdict, text, fields and payload start.
void expect_same_reading(const Bytes& bytes, const std::string& what) {
    DataPlaneEnvelope full;
    std::string full_error;
    const bool full_ok = decode_envelope(bytes, full, full_error);
    EnvelopeHeader header;
    size_t payload_offset = 0;
    std::string error;
    // The reader takes a pointer and a size; an empty input is passed as a null pointer with size
    // 0 and must fail just as the full decode does.
    const uint8_t* data = bytes.empty() ? nullptr : bytes.data();
    const bool ok = read_envelope_header(data, bytes.size(), header, payload_offset, error);
    // The verdicts must match; on failure the texts must be identical and no fields are compared.
    ASSERT_EQ(ok, full_ok) << what << ": " << full_error;
    if (!ok) {
        EXPECT_EQ(error, full_error) << what;
        return;
    }
    EXPECT_EQ(header.flags, full.flags) << what;
    EXPECT_EQ(header.message_kind, full.message_kind) << what;
    // The reader gives the custom type as a pointer and a size; a null pointer is compared as an
    // empty type.
    EXPECT_EQ(std::string(header.custom_type == nullptr ? "" : header.custom_type, header.custom_type_size),
              full.custom_type)
        << what;
    EXPECT_EQ(header.route_kind, full.route_kind) << what;
    EXPECT_EQ(header.source_slot, full.source_slot) << what;
    EXPECT_EQ(header.target_slot, full.target_slot) << what;
    EXPECT_EQ(header.target_mask, full.target_mask) << what;
    EXPECT_EQ(header.p2p_metadata, full.p2p_metadata) << what;
    EXPECT_EQ(header.has_fragment, full.has_fragment) << what;
    // The fragment id is compared only when has_fragment is set.
    if (header.has_fragment) {
        EXPECT_TRUE(std::equal(full.fragment_id.begin(), full.fragment_id.end(), header.fragment_id)) << what;
    }
    EXPECT_EQ(header.fragment_index, full.fragment_index) << what;
    EXPECT_EQ(header.fragment_count, full.fragment_count) << what;
    EXPECT_EQ(header.fragment_total_length, full.fragment_total_length) << what;
    // The payload offset must leave exactly as many bytes as the full decode puts into its
    // payload.
    EXPECT_EQ(bytes.size() - payload_offset, full.payload.size()) << what;
}

TEST(DataPlaneEnvelopeReadHeader, ReadsEveryInputAsTheFullDecodeDoes) {
    // A direct P2P frame from slot 5 to slot 2 with a 3-byte payload, then
    // every value that matters put into each of its header bytes in turn,
    // and every cut of each.
    const Bytes direct = concat({{0x00, 0x01, 0x02, 0x05, 0x02}, kKtpv, {'a', 'b', 'c'}});
    // Slots at the edges 0, 1, 63, 64 and 65, route kinds 0 to 4, flag bits, kinds 11 and 25, and
    // high bytes.
    const uint8_t values[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x0B, 0x19, 0x3F, 0x40, 0x41, 0x80, 0xFF};
    std::vector<std::pair<std::string, Bytes>> inputs = {
        {"direct", direct},
        {"broadcast", concat({{0x00, 0x01, 0x01, 0x40}, kKtpv, {'p'}})},
        {"to the host, empty payload", concat({{0x00, 0x01, 0x00, 0x01}, kKtpv})},
        {"mask", concat({{0x00, 0x01, 0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x06}, kKtpv, {'m'}})},
        {"fragment", concat({{0x02, 0x01, 0x02, 0x05, 0x02}, kKtpv, fragment_bytes(1, 3, 9), {'f'}})},
        {"keepalive flag on P2P", concat({{0x01, 0x01, 0x01, 0x05}, kKtpv, {'k'}})},
        {"custom", {0x00, 0x00, 0x01, 0x05, 0x02, 'o', 'k', 'z'}},
        {"keepalive", {0x01, 0x0B, 0x01, 0x05}},
    };
    // The first nine bytes of the direct frame are its whole header: the four base bytes, the
    // target slot and the four metadata bytes. Twelve values in each give 108 changed inputs.
    for (size_t at = 0; at < 9; ++at) {
        for (const uint8_t value : values) {
            Bytes changed = direct;
            changed[at] = value;
            inputs.emplace_back("byte " + std::to_string(at) + " = " + std::to_string(value), changed);
        }
    }
    for (const auto& input : inputs) {
        expect_same_reading(input.second, input.first);
        // Cuts run from empty to one byte short of the input; the whole input is checked just
        // above.
        for (size_t size = 0; size < input.second.size(); ++size) {
            const Bytes cut(input.second.begin(), input.second.begin() + static_cast<std::ptrdiff_t>(size));
            expect_same_reading(cut, input.first + ", cut to " + std::to_string(size));
        }
    }
}

}  // namespace
}  // namespace zeq::network
