#include "relay_token/token_claims.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <bitset>
#include <cmath>
#include <set>

namespace zeq::relay {
namespace {

namespace pb = google::protobuf;

// UTF-8 that a log line or a JSON printer can carry as it is: well formed
// (no overlong forms, no surrogates, nothing above U+10FFFF) and free of
// control characters.
bool is_clean_utf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7F) {
                return false;
            }
            ++i;
            continue;
        }
        size_t extra = 0;
        uint32_t code = 0;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07u;
        } else {
            return false;
        }
        if (text.size() - i - 1 < extra) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
            (code >= 0x80 && code < 0xA0)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

bool is_valid_id(const std::string& id) {
    return !id.empty() && id.size() <= kRelayIdMaxBytes && is_clean_utf8(id);
}

const pb::Value* member(const pb::Struct& object, const char* name, pb::Value::KindCase kind) {
    const auto found = object.fields().find(name);
    if (found == object.fields().end() || found->second.kind_case() != kind) {
        return nullptr;
    }
    return &found->second;
}

// A JSON number that is a whole number in 0..limit.
bool whole_number(const pb::Value& value, double limit, uint64_t& out) {
    const double number = value.number_value();
    if (!std::isfinite(number) || number < 0 || number > limit || std::trunc(number) != number) {
        return false;
    }
    out = static_cast<uint64_t>(number);
    return true;
}

}  // namespace

bool relay_claims_are_valid(const RelayTokenClaims& claims) {
    if (!is_valid_id(claims.room_id) || !is_valid_id(claims.player_id)) {
        return false;
    }
    if (claims.expires_at_unix_ms == 0 || claims.expires_at_unix_ms > kRelayMaxExpiryUnixMs) {
        return false;
    }
    if (claims.roster.empty() || claims.roster.size() > kRelayMaxSlot) {
        return false;
    }
    std::bitset<kRelayMaxSlot + 1> slots;
    std::set<std::string> ids;
    for (const RelayRosterEntry& entry : claims.roster) {
        if (!is_valid_id(entry.player_id) || !ids.insert(entry.player_id).second) {
            return false;
        }
        if (entry.slot < 1 || entry.slot > kRelayMaxSlot || slots.test(entry.slot)) {
            return false;
        }
        slots.set(entry.slot);
    }
    return slots.test(kRelayHostSlot) && ids.count(claims.player_id) == 1;
}

uint8_t roster_slot_of(const std::vector<RelayRosterEntry>& roster, const std::string& player_id) {
    for (const RelayRosterEntry& entry : roster) {
        if (entry.player_id == player_id) {
            return entry.slot;
        }
    }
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
    fields["expiresAtUnixMs"].set_number_value(static_cast<double>(claims.expires_at_unix_ms));
    json.clear();
    return pb::util::MessageToJsonString(object, &json).ok();
}

bool claims_from_json(const std::string& json, RelayTokenClaims& claims) {
    claims = RelayTokenClaims();
    pb::Struct object;
    if (!pb::util::JsonStringToMessage(json, &object).ok()) {
        return false;
    }
    const pb::Value* room = member(object, "roomId", pb::Value::kStringValue);
    const pb::Value* player = member(object, "playerId", pb::Value::kStringValue);
    const pb::Value* roster = member(object, "playerSlots", pb::Value::kListValue);
    const pb::Value* expiry = member(object, "expiresAtUnixMs", pb::Value::kNumberValue);
    if (room == nullptr || player == nullptr || roster == nullptr || expiry == nullptr ||
        roster->list_value().values_size() > kRelayMaxSlot) {
        return false;
    }
    RelayTokenClaims read;
    read.room_id = room->string_value();
    read.player_id = player->string_value();
    if (!whole_number(*expiry, static_cast<double>(kRelayMaxExpiryUnixMs), read.expires_at_unix_ms)) {
        return false;
    }
    for (const pb::Value& element : roster->list_value().values()) {
        if (element.kind_case() != pb::Value::kStructValue) {
            return false;
        }
        const pb::Value* id = member(element.struct_value(), "playerId", pb::Value::kStringValue);
        const pb::Value* slot = member(element.struct_value(), "slot", pb::Value::kNumberValue);
        uint64_t slot_number = 0;
        if (id == nullptr || slot == nullptr || !whole_number(*slot, kRelayMaxSlot, slot_number)) {
            return false;
        }
        read.roster.push_back({id->string_value(), static_cast<uint8_t>(slot_number)});
    }
    claims = std::move(read);
    return true;
}

}  // namespace zeq::relay
