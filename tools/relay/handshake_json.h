#pragma once

// The JSON of the reliable channel's handshake, from the relay's side.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "relay_token/token_claims.h"

namespace zeq::relay {

// Reads a "reliable_handshake" request of version 1 that offers envelope
// version 1 and carries a non-empty token. False with a reason otherwise.
bool read_handshake_request(const uint8_t* data, size_t size, std::string& token, std::string& reason);

// "reliable_handshake_ack" with envelope version 1, the player's slot, host
// slot 1 and the room's roster.
bool build_handshake_ack(uint8_t player_slot, const std::vector<RelayRosterEntry>& roster, std::string& json);

// "reliable_handshake_rejected" with a reason a person can read.
bool build_handshake_rejection(const std::string& reason, std::string& json);

}  // namespace zeq::relay
