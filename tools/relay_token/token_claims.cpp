/*
 * Checks relay token claims against their rules and converts them to and from JSON through
 * protobuf's Struct type. Encoding fills a Struct with the four members and prints it. Decoding
 * parses into a Struct, fetches each member by name and kind, and range-checks the numbers,
 * leaving the rules to relay_claims_are_valid. Ids must be UTF-8 without control characters. The
 * roster is checked with a bitset of used slots and a set of seen ids.
 */
#include "relay_token/token_claims.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <bitset>
#include <cmath>
#include <set>

#include "network/json_member.h"
#include "network/utf8.h"

namespace zeq::relay {
namespace {

namespace pb = google::protobuf;

// UTF-8 that a log line or a JSON printer can carry as it is: well formed
// (no overlong forms, no surrogates, nothing above U+10FFFF) and free of
// control characters.
bool is_clean_utf8(const std::string& text) {
    size_t at = 0;
    uint32_t code = 0;
    while (at < text.size()) {
        // Any sequence this decoder rejects makes the whole text unclean.
        if (!network::next_utf8_code_point(text, at, code)) {
            return false;
        }
        if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
            return false;  // C0 controls, DEL and C1 controls
        }
    }
    return true;
}

// The limit counts bytes, not characters; for example, 64 two-byte characters already reach 128
// bytes.
bool is_valid_id(const std::string& id) { return !id.empty() && id.size() <= kRelayIdMaxBytes && is_clean_utf8(id); }

// A JSON number that is a whole number in 0..limit.
bool whole_number(const pb::Value& value, double limit, uint64_t& out) {
    const double number = value.number_value();
    // Rejects NaN, infinities, negatives, fractions and anything above limit. For example, 1.5
    // fails the trunc test, while 2^53 itself passes when limit is 2^53.
    if (!std::isfinite(number) || number < 0 || number > limit || std::trunc(number) != number) {
        return false;
    }
    // The checks above keep this cast exact.
    out = static_cast<uint64_t>(number);
    return true;
}

}  // namespace

bool relay_claims_are_valid(const RelayTokenClaims& claims) {
    if (!is_valid_id(claims.room_id) || !is_valid_id(claims.player_id)) {
        return false;
    }
    // Zero is the default of an unset expiry and is refused.
    if (claims.expires_at_unix_ms == 0 || claims.expires_at_unix_ms > kRelayMaxExpiryUnixMs) {
        return false;
    }
    // More than 64 entries could not hold distinct slots in 1..64, and this bound also limits the
    // loop below.
    if (claims.roster.empty() || claims.roster.size() > kRelayMaxSlot) {
        return false;
    }
    // Indexed directly by slot number, so bit 0 stays unused.
    std::bitset<kRelayMaxSlot + 1> slots;
    std::set<std::string> ids;
    for (const RelayRosterEntry& entry : claims.roster) {
        // insert() reports false for an id already seen, which rejects duplicates.
        if (!is_valid_id(entry.player_id) || !ids.insert(entry.player_id).second) {
            return false;
        }
        // A slot whose bit is already set belongs to an earlier entry, so it is a duplicate.
        if (entry.slot < 1 || entry.slot > kRelayMaxSlot || slots.test(entry.slot)) {
            return false;
        }
        slots.set(entry.slot);
    }
    // A set's count() is 0 or 1, so this asks whether the token's own player is on the roster.
    return slots.test(kRelayHostSlot) && ids.count(claims.player_id) == 1;
}

uint8_t roster_slot_of(const std::vector<RelayRosterEntry>& roster, const std::string& player_id) {
    for (const RelayRosterEntry& entry : roster) {
        if (entry.player_id == player_id) {
            return entry.slot;
        }
    }
    // 0 is never a valid slot, so it marks a player who is absent.
    return 0;
}

bool claims_to_json(const RelayTokenClaims& claims, std::string& json) {
    pb::Struct object;
    auto& fields = *object.mutable_fields();
    fields["roomId"].set_string_value(claims.room_id);
    fields["playerId"].set_string_value(claims.player_id);
    auto* roster = fields["playerSlots"].mutable_list_value();
    for (const RelayRosterEntry& entry : claims.roster) {
        auto& entry_fields = *roster->add_values()->mutable_struct_value()->mutable_fields();
        entry_fields["playerId"].set_string_value(entry.player_id);
        entry_fields["slot"].set_number_value(entry.slot);
    }
    // The conversion is exact for any expiry up to kRelayMaxExpiryUnixMs, the largest the rules
    // allow.
    fields["expiresAtUnixMs"].set_number_value(static_cast<double>(claims.expires_at_unix_ms));
    json.clear();
    return pb::util::MessageToJsonString(object, &json).ok();
}

bool claims_from_json(const std::string& json, RelayTokenClaims& claims) {
    // Reset first and filled through a local that is moved in only at the end, so any false return
    // leaves empty claims.
    claims = RelayTokenClaims();
    pb::Struct object;
    if (!pb::util::JsonStringToMessage(json, &object).ok()) {
        return false;
    }
    const pb::Value* room = network::json_member(object, "roomId", pb::Value::kStringValue);
    const pb::Value* player = network::json_member(object, "playerId", pb::Value::kStringValue);
    const pb::Value* roster = network::json_member(object, "playerSlots", pb::Value::kListValue);
    const pb::Value* expiry = network::json_member(object, "expiresAtUnixMs", pb::Value::kNumberValue);
    if (room == nullptr || player == nullptr || roster == nullptr || expiry == nullptr ||
        roster->list_value().values_size() > kRelayMaxSlot) {
        return false;
    }
    RelayTokenClaims read;
    read.room_id = room->string_value();
    read.player_id = player->string_value();
    // Any whole number 0..2^53 passes here; zero is refused later by relay_claims_are_valid.
    if (!whole_number(*expiry, static_cast<double>(kRelayMaxExpiryUnixMs), read.expires_at_unix_ms)) {
        return false;
    }
    for (const pb::Value& element : roster->list_value().values()) {
        if (element.kind_case() != pb::Value::kStructValue) {
            return false;
        }
        const pb::Value* id = network::json_member(element.struct_value(), "playerId", pb::Value::kStringValue);
        const pb::Value* slot = network::json_member(element.struct_value(), "slot", pb::Value::kNumberValue);
        uint64_t slot_number = 0;
        // Slots 0..64 pass here, and the bound keeps the uint8_t cast exact; slot 0 is refused
        // later by relay_claims_are_valid.
        if (id == nullptr || slot == nullptr || !whole_number(*slot, kRelayMaxSlot, slot_number)) {
            return false;
        }
        read.roster.push_back({id->string_value(), static_cast<uint8_t>(slot_number)});
    }
    claims = std::move(read);
    return true;
}

}  // namespace zeq::relay
