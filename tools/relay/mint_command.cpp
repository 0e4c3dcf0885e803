/*
 * Builds token claims from a mint request, expiring at now plus its time to live. A roster whose
 * datagram acknowledgement would exceed kUdpAckMaxBytes is refused before anything is signed with
 * the secret.
 */
#include "relay/mint_command.h"

#include "relay/udp_wire.h"
#include "relay_token/relay_token.h"

namespace zeq::relay {

bool mint_for_request(const MintRequest& request, const std::string& secret, uint64_t now_unix_ms, std::string& token,
                      std::string& error) {
    RelayTokenClaims claims;
    claims.room_id = request.room_id;
    claims.player_id = request.player_id;
    claims.roster = request.roster;
    claims.expires_at_unix_ms = now_unix_ms + request.ttl_ms;
    if (udp_auth_ack_size(claims.roster) > kUdpAckMaxBytes) {
        error = "roster is too large for a datagram acknowledgement";
        return false;
    }
    return mint_relay_token(claims, secret, token, error);
}

}  // namespace zeq::relay
