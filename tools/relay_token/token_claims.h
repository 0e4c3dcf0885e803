#pragma once

// What a relay token says, and the rules it must keep (see relay_token.h).

#include <cstdint>
#include <string>
#include <vector>

namespace zeq::relay {

inline constexpr size_t kRelayIdMaxBytes = 128;
inline constexpr uint8_t kRelayMaxSlot = 64;
inline constexpr uint8_t kRelayHostSlot = 1;
// JSON numbers are doubles: integers above 2^53 would not survive the trip.
inline constexpr uint64_t kRelayMaxExpiryUnixMs = 9007199254740992ull;

struct RelayRosterEntry {
    std::string player_id;
    uint8_t slot = 0;

    bool operator==(const RelayRosterEntry& other) const { return slot == other.slot && player_id == other.player_id; }
    bool operator!=(const RelayRosterEntry& other) const { return !(*this == other); }
};

struct RelayTokenClaims {
    std::string room_id;
    std::string player_id;
    std::vector<RelayRosterEntry> roster;
    uint64_t expires_at_unix_ms = 0;
};

// True when the claims keep every rule (expiry only needs to be 1..2^53).
bool relay_claims_are_valid(const RelayTokenClaims& claims);

// The slot the roster gives `player_id`, or 0 when it has none.
uint8_t roster_slot_of(const std::vector<RelayRosterEntry>& roster, const std::string& player_id);

// The claims as compact JSON text; false when the JSON printer fails.
bool claims_to_json(const RelayTokenClaims& claims, std::string& json);

// Reads claims from JSON text: every member present with the right type,
// numbers whole and in range. The rules themselves are not checked here.
bool claims_from_json(const std::string& json, RelayTokenClaims& claims);

}  // namespace zeq::relay
