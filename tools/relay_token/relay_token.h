#pragma once

// The relay token: what a player shows zeq-relay to be let into a room.
//
// Whoever hands out rooms (the hosted bridge) mints one token per player with
// a secret it shares with the relay; the relay verifies it with the same
// secret and learns the room, the player and the room's roster from it.
//
// Format, three parts joined by '.':
//
//   zeq1.<payload>.<signature>
//
//   payload    base64url (RFC 4648 section 5, no padding) of a JSON object:
//                {"roomId": "...", "playerId": "...",
//                 "playerSlots": [{"playerId": "...", "slot": 1}, ...],
//                 "expiresAtUnixMs": 1700000000000}
//              Unknown members are ignored, so a minter may add its own.
//   signature  base64url (no padding) of the 32 bytes of
//              HMAC-SHA256(secret, "zeq1." + payload), i.e. of every
//              character before the second '.'.
//
// Claims: room and player ids are 1..128 bytes of UTF-8 without control
// characters; the roster has 1 to 64 entries with distinct player ids and
// distinct slots 1..64, holds slot 1 (the room host) and holds the token's
// player. Expiry is milliseconds since 1970-01-01 UTC, at most 2^53 so that
// a JSON number carries it exactly; a token is expired from that instant on.
// A whole token is at most 65535 characters, the most the unreliable
// channel's authentication request can carry.
//
// Verification checks the layout and the signature (in constant time) before
// it reads any JSON, so unauthenticated input never reaches the parser.

#include <cstdint>
#include <string>
#include <vector>

#include "relay_token/token_claims.h"

namespace zeq::relay {

inline constexpr size_t kRelayTokenMaxChars = 65535;

// Signs `claims` with `secret` and writes the token. Fails (with a reason in
// `error`) when the claims break a rule above or the secret is empty.
bool mint_relay_token(const RelayTokenClaims& claims, const std::string& secret, std::string& token,
                      std::string& error);

// Checks `token` against `secret` at `now_unix_ms` and fills `claims`. On
// failure `claims` is left empty and `error` holds one of:
// "relay token is malformed", "relay token signature is invalid",
// "relay token claims are invalid", "relay token has expired".
bool verify_relay_token(const std::string& token, const std::string& secret, uint64_t now_unix_ms,
                        RelayTokenClaims& claims, std::string& error);

}  // namespace zeq::relay
