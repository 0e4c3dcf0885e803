/*
 * Adds the relay's own size rule to token verification and supplies the wall-clock time that
 * expiries are checked against.
 */
#include "relay/token_check.h"

#include <chrono>

#include "relay/udp_wire.h"
#include "relay_token/relay_token.h"

namespace zeq::relay {

bool admit_relay_token(const std::string& token, const std::string& secret, uint64_t now_unix_ms,
                       RelayTokenClaims& claims, std::string& reason) {
    if (!verify_relay_token(token, secret, now_unix_ms, claims, reason)) {
        return false;
    }
    if (udp_auth_ack_size(claims.roster) > kUdpAckMaxBytes) {
        // Clearing the claims keeps a refused token's verified roster from being used by mistake.
        claims = RelayTokenClaims();
        reason = "roster is too large for a datagram acknowledgement";
        return false;
    }
    return true;
}

uint64_t unix_now_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0 rather than wrapping
    // to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace zeq::relay
