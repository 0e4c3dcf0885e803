// The relay token: HMAC-SHA256 against published vectors, the strict
// base64url under it, and minting and verifying whole tokens.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_token/base64url.h"
#include "relay_token/hmac_sha256.h"
#include "relay_token/relay_token.h"

namespace zeq::relay {
namespace {

// Tests the relay token layers from the bottom up: the HMAC-SHA256 digest and whole-digest
// comparison, the base64url codec, then mint_relay_token and verify_relay_token. A token is
// "zeq1.", the base64url payload, ".", and the base64url HMAC of everything before the second dot,
// keyed with the secret. signed_token rebuilds that shape by hand so tests can sign arbitrary
// payload text and reach the claim checks that follow a good signature. verify_error and
// mint_error each assert failure and return the error text, so each test compares against one of
// four fixed messages. verify_error also asserts that no claims are filled in on failure.
const std::string kSecret = "relay-test-secret-0123456789abcdef";
// A fixed now, in milliseconds, passed to verify; the shared claims expire 60000 ms after it.
constexpr uint64_t kNow = 1700000000000ull;

// Lowercase hex, two digits per byte, high nibble first, to compare digests with the expected
// strings.
std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Slot 1 is taken by ann: the claim rules refuse a roster without slot 1 (see "no host slot"). The
// token's player bea sits in slot 2.
RelayTokenClaims three_player_claims() {
    RelayTokenClaims claims;
    claims.room_id = "room-7";
    claims.player_id = "bea";
    claims.roster = {{"ann", 1}, {"bea", 2}, {"cid", 5}};
    claims.expires_at_unix_ms = kNow + 60000;
    return claims;
}

// A mint failure fails the test, and the empty token then fails whatever uses it.
std::string minted(const RelayTokenClaims& claims, const std::string& secret = kSecret) {
    std::string token;
    std::string error;
    EXPECT_TRUE(mint_relay_token(claims, secret, token, error)) << error;
    return token;
}

// A token over any payload text, signed the way the relay checks it: lets the
// tests reach the checks that follow a good signature.
std::string signed_token(const std::string& payload_json) {
    // The MAC covers the "zeq1." prefix as well as the encoded payload, so the version text cannot
    // be changed apart from the signature.
    const std::string signed_part =
        "zeq1." + base64url_encode(reinterpret_cast<const uint8_t*>(payload_json.data()), payload_json.size());
    HmacSha256Digest digest{};
    EXPECT_TRUE(hmac_sha256(reinterpret_cast<const uint8_t*>(kSecret.data()), kSecret.size(),
                            reinterpret_cast<const uint8_t*>(signed_part.data()), signed_part.size(), digest));
    return signed_part + "." + base64url_encode(digest.data(), digest.size());
}

// Besides returning the error, this checks that room_id and roster stay empty: a failed verify
// must not hand back partial claims.
std::string verify_error(const std::string& token, const std::string& secret = kSecret, uint64_t now = kNow) {
    RelayTokenClaims claims;
    std::string error;
    EXPECT_FALSE(verify_relay_token(token, secret, now, claims, error)) << token;
    EXPECT_TRUE(claims.room_id.empty() && claims.roster.empty()) << "claims leaked on failure";
    return error;
}

// The third case uses a 131-byte key, longer than a SHA-256 block, so that key is hashed before
// use.
TEST(RelayHmac, MatchesTheRfc4231Vectors) {
    struct Case {
        const char* name;
        std::vector<uint8_t> key;
        std::string data;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"test case 1", std::vector<uint8_t>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"test case 2", bytes("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"test case 6 (key longer than a block)", std::vector<uint8_t>(131, 0xaa),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case& c : cases) {
        HmacSha256Digest digest{};
        ASSERT_TRUE(hmac_sha256(c.key.data(), c.key.size(), reinterpret_cast<const uint8_t*>(c.data.data()),
                                c.data.size(), digest))
            << c.name;
        EXPECT_EQ(hex(digest.data(), digest.size()), c.expected) << c.name;
    }
}

// Two equal 32-byte digests, then one differing only in the last byte and one only in the first. A
// difference at either end is found, so the comparison covers the full length.
TEST(RelayHmac, ComparesWholeDigests) {
    HmacSha256Digest a{};
    HmacSha256Digest b{};
    a.fill(0x5a);
    b.fill(0x5a);
    EXPECT_TRUE(constant_time_equal(a.data(), b.data(), a.size()));
    b[31] ^= 0x01;  // only the last byte differs
    EXPECT_FALSE(constant_time_equal(a.data(), b.data(), a.size()));
    b[31] ^= 0x01;
    b[0] ^= 0x80;
    EXPECT_FALSE(constant_time_equal(a.data(), b.data(), a.size()));
}

// Lengths of 0, 1, 2, 3 and 6 bytes cover each remainder of three. Trace for {0xfb, 0xf0}: its 16
// bits regroup into sixes as 62, 63 and 0 (the last padded with zero bits), which gives "-", "_"
// and "A", with no "=" at the end.
TEST(RelayBase64url, EncodesAndDecodesWithoutPadding) {
    struct Case {
        std::vector<uint8_t> raw;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {bytes("f"), "Zg"},
        {bytes("fo"), "Zm8"},
        {bytes("foo"), "Zm9v"},
        {bytes("foobar"), "Zm9vYmFy"},
        {{0xfb, 0xff, 0xbf}, "-_-_"},
        {{0xfb, 0xf0}, "-_A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64url_encode(c.raw.data(), c.raw.size()), c.text);
        std::vector<uint8_t> decoded;
        const std::string text = c.text;
        ASSERT_TRUE(base64url_decode(text.data(), text.size(), decoded)) << text;
        EXPECT_EQ(decoded, c.raw) << text;
    }
}

// "Zh" is refused because "Zg" already spells 'f': two characters hold 12 bits, the last 4 carry
// no data and must be zero, and 'h' sets one of them. "Z" alone cannot hold a whole byte.
TEST(RelayBase64url, RefusesEveryOtherSpelling) {
    // Each of these either is not base64url or is a second spelling of bytes
    // that already have one; a signature must have exactly one form.
    for (const std::string text : {"Z", "Zg==", "Zh", "Zm9=", "Zm+v", "Zm/v", "Zm9v ", "Zm\n9v"}) {
        // decoded must stay empty after a refusal, not hold a partial result.
        std::vector<uint8_t> decoded;
        EXPECT_FALSE(base64url_decode(text.data(), text.size(), decoded)) << text;
        EXPECT_TRUE(decoded.empty());
    }
}

TEST(RelayToken, RoundTripsItsClaims) {
    const RelayTokenClaims claims = three_player_claims();
    const std::string token = minted(claims);
    // The token starts with the version prefix, which verify checks for exactly.
    EXPECT_EQ(token.rfind("zeq1.", 0), 0u);
    RelayTokenClaims read;
    std::string error;
    ASSERT_TRUE(verify_relay_token(token, kSecret, kNow, read, error)) << error;
    EXPECT_EQ(read.room_id, claims.room_id);
    EXPECT_EQ(read.player_id, claims.player_id);
    EXPECT_EQ(read.roster, claims.roster);
    EXPECT_EQ(read.expires_at_unix_ms, claims.expires_at_unix_ms);
}

// roster[1] is bea, so changing both ids together keeps the player on the roster. The quote and
// backslash need JSON escaping; the other characters are multibyte UTF-8.
TEST(RelayToken, CarriesIdsThatNeedEscapingAndLargeExpiries) {
    RelayTokenClaims claims = three_player_claims();
    claims.room_id = "r\"o\\om/\xc3\xa9";                             // quote, backslash, slash, e-acute
    claims.roster[1].player_id = claims.player_id = "b\xe2\x82\xac";  // euro sign
    // The largest expiry mint accepts; one more is refused (see MintRefusesWhatVerifyWouldRefuse).
    claims.expires_at_unix_ms = kRelayMaxExpiryUnixMs;
    RelayTokenClaims read;
    std::string error;
    ASSERT_TRUE(verify_relay_token(minted(claims), kSecret, kNow, read, error)) << error;
    EXPECT_EQ(read.room_id, claims.room_id);
    EXPECT_EQ(read.player_id, claims.player_id);
    EXPECT_EQ(read.expires_at_unix_ms, kRelayMaxExpiryUnixMs);
}

// The expiry instant is exclusive: the token verifies 1 ms before it and fails at it exactly and a
// day later.
TEST(RelayToken, ExpiresAtItsInstant) {
    const RelayTokenClaims claims = three_player_claims();
    const std::string token = minted(claims);
    RelayTokenClaims read;
    std::string error;
    EXPECT_TRUE(verify_relay_token(token, kSecret, claims.expires_at_unix_ms - 1, read, error)) << error;
    EXPECT_EQ(verify_error(token, kSecret, claims.expires_at_unix_ms), "relay token has expired");
    EXPECT_EQ(verify_error(token, kSecret, claims.expires_at_unix_ms + 86400000), "relay token has expired");
}

// Three mismatches: the secret with a byte added, an empty secret, and a token minted under a
// different secret of the same size.
TEST(RelayToken, RefusesAnotherSecret) {
    const std::string token = minted(three_player_claims());
    EXPECT_EQ(verify_error(token, kSecret + "x"), "relay token signature is invalid");
    EXPECT_EQ(verify_error(token, ""), "relay token signature is invalid");
    EXPECT_EQ(verify_error(minted(three_player_claims(), "another-secret-of-the-same-size-xx")),
              "relay token signature is invalid");
}

TEST(RelayToken, RefusesTamperedPayloadsAndSignatures) {
    const std::string token = minted(three_player_claims());
    const size_t second_dot = token.rfind('.');
    // Another character of the alphabet at `at`: the text stays well formed.
    const auto flipped = [&](size_t at) {
        std::string changed = token;
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        return changed;
    };
    // Offset 5 is the first payload character after the five-character "zeq1." prefix.
    EXPECT_EQ(verify_error(flipped(5)), "relay token signature is invalid");               // payload start
    EXPECT_EQ(verify_error(flipped(second_dot - 2)), "relay token signature is invalid");  // payload end
    EXPECT_EQ(verify_error(flipped(second_dot + 1)), "relay token signature is invalid");  // signature

    // The payload of the host's token under this player's signature: a
    // player cannot promote itself by swapping parts of two good tokens.
    RelayTokenClaims host = three_player_claims();
    host.player_id = "ann";
    const std::string host_token = minted(host);
    // The host token up to its second dot, then bea's "." and signature. The signature was made
    // over other text, so it does not match.
    const std::string swapped = host_token.substr(0, host_token.rfind('.')) + token.substr(second_dot);
    EXPECT_EQ(verify_error(swapped), "relay token signature is invalid");
}

TEST(RelayToken, RefusesMalformedTexts) {
    const std::string token = minted(three_player_claims());
    const size_t second_dot = token.rfind('.');
    // Splits the good token into its encoded payload and signature, to rebuild broken shapes from
    // real parts.
    const std::string payload = token.substr(5, second_dot - 5);
    const std::string signature = token.substr(second_dot + 1);
    // Every shape gets the malformed error, distinct from the signature error, so it is refused on
    // its form before any MAC is compared.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"prefix only", "zeq1."},
        {"no signature part", "zeq1." + payload},
        {"empty payload", "zeq1.." + signature},
        {"empty signature", "zeq1." + payload + "."},
        {"another version", "zeq2." + payload + "." + signature},
        {"no prefix", payload + "." + signature},
        {"a fourth part", token + ".x"},
        {"padded signature", token + "="},
        {"short signature", "zeq1." + payload + "." + signature.substr(0, signature.size() - 2)},
        {"long signature", token + "AA"},
        {"too long", "zeq1." + std::string(kRelayTokenMaxChars, 'A') + "." + signature},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify_error(c.second), "relay token is malformed") << c.first;
    }
}

// signed_token makes each signature good, so every row fails on the claims check and not earlier.
TEST(RelayToken, RefusesSignedClaimsThatBreakTheRules) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "not json"},
        {"not an object", "[1,2]"},
        {"no roster", R"({"roomId":"r","playerId":"a","expiresAtUnixMs":1800000000000})"},
        {"expiry as text",
         R"({"roomId":"r","playerId":"a","playerSlots":[{"playerId":"a","slot":1}],"expiresAtUnixMs":"1800000000000"})"},
        {"fractional slot",
         R"({"roomId":"r","playerId":"a","playerSlots":[{"playerId":"a","slot":1.5}],"expiresAtUnixMs":1800000000000})"},
        {"no host slot",
         R"({"roomId":"r","playerId":"a","playerSlots":[{"playerId":"a","slot":2}],"expiresAtUnixMs":1800000000000})"},
        {"player not in roster",
         R"({"roomId":"r","playerId":"z","playerSlots":[{"playerId":"a","slot":1}],"expiresAtUnixMs":1800000000000})"},
        {"slot twice",
         R"({"roomId":"r","playerId":"a","playerSlots":[{"playerId":"a","slot":1},{"playerId":"b","slot":1}],"expiresAtUnixMs":1800000000000})"},
        {"id twice",
         R"({"roomId":"r","playerId":"a","playerSlots":[{"playerId":"a","slot":1},{"playerId":"a","slot":2}],"expiresAtUnixMs":1800000000000})"},
        {"slot 65",
         R"({"roomId":"r","playerId":"a","playerSlots":[{"playerId":"a","slot":1},{"playerId":"b","slot":65}],"expiresAtUnixMs":1800000000000})"},
        {"empty room",
         R"({"roomId":"","playerId":"a","playerSlots":[{"playerId":"a","slot":1}],"expiresAtUnixMs":1800000000000})"},
        {"control character in an id",
         R"({"roomId":"r","playerId":"a\n","playerSlots":[{"playerId":"a\n","slot":1}],"expiresAtUnixMs":1800000000000})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify_error(signed_token(c.second)), "relay token claims are invalid") << c.first;
    }
    // The same shape with every rule kept passes, so the table fails for the
    // reason each row names.
    RelayTokenClaims read;
    std::string error;
    // The passing shape includes slot 64 and an unknown "extra" key, so slot 64 is accepted and
    // extra keys do not void a token.
    EXPECT_TRUE(verify_relay_token(
        signed_token(
            R"({"roomId":"r","playerId":"a","playerSlots":[{"playerId":"a","slot":1},{"playerId":"b","slot":64}],"expiresAtUnixMs":1800000000000,"extra":true})"),
        kSecret, kNow, read, error))
        << error;
}

TEST(RelayToken, MintRefusesWhatVerifyWouldRefuse) {
    // The output token starts as "untouched", so checking that it comes back empty shows mint
    // clears it on every failure.
    const auto mint_error = [](const RelayTokenClaims& claims, const std::string& secret = kSecret) {
        std::string token = "untouched";
        std::string error;
        EXPECT_FALSE(mint_relay_token(claims, secret, token, error));
        EXPECT_TRUE(token.empty());
        return error;
    };
    // An empty secret has its own message, different from the invalid-claims one.
    EXPECT_EQ(mint_error(three_player_claims(), ""), "relay token secret is empty");
    RelayTokenClaims claims = three_player_claims();
    claims.player_id = "nobody";
    EXPECT_EQ(mint_error(claims), "relay token claims are invalid");
    claims = three_player_claims();
    claims.expires_at_unix_ms = kRelayMaxExpiryUnixMs + 1;
    EXPECT_EQ(mint_error(claims), "relay token claims are invalid");
    claims = three_player_claims();
    claims.roster.clear();
    EXPECT_EQ(mint_error(claims), "relay token claims are invalid");
    claims = three_player_claims();
    // kRelayIdMaxBytes + 1 bytes is refused, while exactly kRelayIdMaxBytes, checked next, still
    // mints.
    claims.room_id = std::string(kRelayIdMaxBytes + 1, 'r');
    EXPECT_EQ(mint_error(claims), "relay token claims are invalid");
    claims.room_id = std::string(kRelayIdMaxBytes, 'r');
    EXPECT_FALSE(minted(claims).empty());
}

}  // namespace
}  // namespace zeq::relay
