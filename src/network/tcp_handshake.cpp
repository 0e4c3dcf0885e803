/*
 * Builds the client's JSON handshake request and parses the server's acknowledgement through
 * protobuf's Struct JSON mapping. The request carries the token and offers envelope version 1. The
 * reply must have type reliable_handshake_ack. Only when it selects version 1 are the player slot,
 * host slot and roster read, with each roster entry checked on its own and then the whole set
 * checked by validate_slot_metadata. Every failure returns false with a fixed error text through
 * the local fail helper.
 */
#include "network/tcp_handshake.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <cmath>

#include "network/json_member.h"
#include "network/slot_metadata.h"
#include "network/utf8.h"

namespace zeq::network {
namespace {

namespace pb = google::protobuf;

// Kept as a double because it is written as, and compared with, a JSON number value.
constexpr double kEnvelopeVersionOne = 1;

bool fail(std::string& error, const char* text) {
    error = text;
    return false;
}

// A JSON number truncated towards zero and kept in 8 bits. Working on the
// double directly keeps values outside every integer type well defined
// (fmod is exact); a number that is not finite counts as 0.
uint8_t truncated_low_byte(double value) {
    if (!std::isfinite(value)) {
        return 0;
    }
    // For example, 300.7 truncates to 300 and fmod gives 44; -1.5 gives -1, which the conversion
    // to uint8_t wraps to 255.
    const double low = std::fmod(std::trunc(value), 256.0);  // -255..255
    return static_cast<uint8_t>(static_cast<int>(low));
}

// Clears `roster` first and stops at the first bad entry, so the entries read before it stay in
// place.
bool read_roster(const pb::ListValue& entries, std::vector<SlotAssignment>& roster, std::string& error) {
    roster.clear();
    for (const pb::Value& element : entries.values()) {
        if (element.kind_case() != pb::Value::kStructValue) {
            return fail(error, "TCP slot roster entry is invalid");
        }
        const pb::Value* player_id = json_member(element.struct_value(), "playerId", pb::Value::kStringValue);
        const pb::Value* slot = json_member(element.struct_value(), "slot", pb::Value::kNumberValue);
        // The comparisons are negated so that NaN fails both; a fractional slot such as 1.5 passes
        // and is truncated to 1 below.
        if (player_id == nullptr || slot == nullptr || !(slot->number_value() >= 1) ||
            !(slot->number_value() <= kMaxSlot)) {
            return fail(error, "TCP slot roster entry is invalid");
        }
        roster.push_back({player_id->string_value(), truncated_low_byte(slot->number_value())});
    }
    return true;
}

}  // namespace

bool build_tcp_handshake(const std::string& token, std::string& json, std::string& error) {
    // The printer would quietly cut a token that is not UTF-8 short, and the
    // server would then refuse a token we never meant to send.
    if (!is_valid_utf8(token)) {
        return fail(error, "TCP transport handshake could not be encoded");
    }
    pb::Struct request;
    auto& fields = *request.mutable_fields();
    fields["type"].set_string_value("reliable_handshake");
    fields["version"].set_number_value(1);
    fields["token"].set_string_value(token);
    fields["supportedEnvelopeVersions"].mutable_list_value()->add_values()->set_number_value(kEnvelopeVersionOne);
    pb::util::JsonPrintOptions options;
    options.add_whitespace = true;
    json.clear();
    if (!pb::util::MessageToJsonString(request, &json, options).ok()) {
        return fail(error, "TCP transport handshake could not be encoded");
    }
    return true;
}

bool read_tcp_acknowledgement(const std::vector<uint8_t>& payload, TcpAcknowledgement& out, std::string& error) {
    // Reset first, so that failures before the slots are read, and an acceptance without version
    // 1, leave the defaults behind.
    out = TcpAcknowledgement();
    pb::Struct ack;
    const std::string text(payload.begin(), payload.end());
    if (!pb::util::JsonStringToMessage(text, &ack, pb::util::JsonParseOptions()).ok()) {
        return fail(error, "TCP transport returned an invalid acknowledgement");
    }
    const pb::Value* type = json_member(ack, "type", pb::Value::kStringValue);
    if (type == nullptr || type->string_value() != "reliable_handshake_ack") {
        return fail(error, "TCP transport authentication was rejected");
    }
    const pb::Value* version = json_member(ack, "selectedEnvelopeVersion", pb::Value::kNumberValue);
    // A missing version and any other number, such as 2, take this path alike.
    if (version == nullptr || version->number_value() != kEnvelopeVersionOne) {
        // Accepted without a version or slots; the caller refuses such a
        // connection with its own message.
        return true;
    }
    out.selected_version = 1;
    const pb::Value* player_slot = json_member(ack, "playerSlot", pb::Value::kNumberValue);
    const pb::Value* host_slot = json_member(ack, "hostSlot", pb::Value::kNumberValue);
    const pb::Value* roster = json_member(ack, "playerSlots", pb::Value::kListValue);
    if (player_slot == nullptr || host_slot == nullptr || roster == nullptr) {
        return fail(error, "TCP transport acknowledgement is missing slot metadata");
    }
    // Truncated to a byte before validation; e.g. 65 stays 65, which validate_slot_metadata then
    // refuses as above kMaxSlot.
    out.player_slot = truncated_low_byte(player_slot->number_value());
    out.host_slot = truncated_low_byte(host_slot->number_value());
    if (!read_roster(roster->list_value(), out.roster, error)) {
        return false;
    }
    // Each entry has already passed the 1..64 range; this call adds the distinctness checks and
    // requires that the roster holds both slots.
    if (!validate_slot_metadata(out.player_slot, out.host_slot, out.roster)) {
        return fail(error, "TCP slot metadata is invalid");
    }
    return true;
}

}  // namespace zeq::network
