/*
 * Mints and verifies relay tokens made of the prefix, a base64url JSON payload and a base64url
 * HMAC, joined by dots. Minting validates the claims, encodes them to JSON, signs the prefix plus
 * payload and appends the signature. Verifying works the other way round: it checks the layout and
 * the signature before it decodes or parses the payload. Both functions clear their output first
 * and report each failure through fail(), which sets the error text and returns false, so a failed
 * call leaves nothing usable.
 */
#include "relay_token/relay_token.h"

#include "relay_token/base64url.h"
#include "relay_token/hmac_sha256.h"

namespace zeq::relay {
namespace {

constexpr char kPrefix[] = "zeq1.";
// sizeof counts the terminating NUL, so this is 5, the length of "zeq1.".
constexpr size_t kPrefixChars = sizeof kPrefix - 1;

bool fail(std::string& error, const char* text) {
    error = text;
    return false;
}

bool sign(const std::string& secret, const std::string& signed_part, HmacSha256Digest& digest) {
    return hmac_sha256(reinterpret_cast<const uint8_t*>(secret.data()), secret.size(),
                       reinterpret_cast<const uint8_t*>(signed_part.data()), signed_part.size(), digest);
}

}  // namespace

bool mint_relay_token(const RelayTokenClaims& claims, const std::string& secret, std::string& token,
                      std::string& error) {
    // Cleared first so that every failure returns with an empty token.
    token.clear();
    if (secret.empty()) {
        return fail(error, "relay token secret is empty");
    }
    if (!relay_claims_are_valid(claims)) {
        return fail(error, "relay token claims are invalid");
    }
    std::string json;
    if (!claims_to_json(claims, json)) {
        return fail(error, "relay token claims could not be encoded");
    }
    const std::string signed_part =
        kPrefix + base64url_encode(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    HmacSha256Digest digest{};
    if (!sign(secret, signed_part, digest)) {
        return fail(error, "relay token could not be signed");
    }
    std::string minted = signed_part + "." + base64url_encode(digest.data(), digest.size());
    // The limit is checked on the finished text, because the payload's length depends on the JSON.
    if (minted.size() > kRelayTokenMaxChars) {
        return fail(error, "relay token is too long");
    }
    token = std::move(minted);
    return true;
}

bool verify_relay_token(const std::string& token, const std::string& secret, uint64_t now_unix_ms,
                        RelayTokenClaims& claims, std::string& error) {
    claims = RelayTokenClaims();
    // For a token shorter than the prefix, compare() sees a shorter substring and returns
    // non-zero, so such a token is rejected here too.
    if (token.size() > kRelayTokenMaxChars || token.compare(0, kPrefixChars, kPrefix) != 0) {
        return fail(error, "relay token is malformed");
    }
    // The search starts after the prefix, so this is the second dot; a dot right at kPrefixChars
    // would mean an empty payload.
    const size_t dot = token.find('.', kPrefixChars);
    if (dot == std::string::npos || dot == kPrefixChars) {
        return fail(error, "relay token is malformed");
    }
    std::vector<uint8_t> signature;
    if (!base64url_decode(token.data() + dot + 1, token.size() - dot - 1, signature) ||
        signature.size() != HmacSha256Digest().size()) {
        return fail(error, "relay token is malformed");
    }
    // Nothing of the payload is read before the signature is known to be ours.
    HmacSha256Digest expected{};
    // An empty secret counts as a bad signature. The HMAC is recomputed over everything before the
    // second dot; for example "zeq1.abc.xyz" is signed over "zeq1.abc".
    if (secret.empty() || !sign(secret, token.substr(0, dot), expected) ||
        !constant_time_equal(expected.data(), signature.data(), expected.size())) {
        return fail(error, "relay token signature is invalid");
    }
    std::vector<uint8_t> payload;
    if (!base64url_decode(token.data() + kPrefixChars, dot - kPrefixChars, payload)) {
        return fail(error, "relay token is malformed");
    }
    RelayTokenClaims read;
    // The rules are checked again because claims_from_json only checks member types and number
    // ranges.
    if (!claims_from_json(std::string(payload.begin(), payload.end()), read) || !relay_claims_are_valid(read)) {
        return fail(error, "relay token claims are invalid");
    }
    // Equality counts as expired: a token is good only strictly before its expiry instant.
    if (now_unix_ms >= read.expires_at_unix_ms) {
        return fail(error, "relay token has expired");
    }
    claims = std::move(read);
    return true;
}

}  // namespace zeq::relay
