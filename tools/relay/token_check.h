#pragma once

// The relay's door: a token is let in when its signature is ours, it has not
// expired and its room could be served on both channels.

#include <cstdint>
#include <string>

#include "relay_token/token_claims.h"

namespace zeq::relay {

// Verifies `token` with `secret` at `now_unix_ms`. Besides the token's own
// rules, the roster must fit in one datagram acknowledgement, or the player
// could join over TCP and never over UDP. `reason` is safe to log: it never
// holds the token or the secret.
bool admit_relay_token(const std::string& token, const std::string& secret, uint64_t now_unix_ms,
                       RelayTokenClaims& claims, std::string& reason);

// Milliseconds since 1970-01-01 UTC, as token expiries count.
uint64_t unix_now_ms();

}  // namespace zeq::relay
