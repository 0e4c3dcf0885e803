/*
 * Parses the client's handshake JSON into a protobuf Struct, checks its type, version, offered
 * envelope versions and token, and builds the ack or rejection JSON the relay sends back. JSON
 * numbers arrive as doubles, so versions are compared with 1 as a double and slots go out as
 * numbers.
 */
#include "relay/handshake_json.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "network/json_member.h"

namespace zeq::relay {
namespace {

namespace pb = google::protobuf;

constexpr double kVersionOne = 1;

// True if any entry is the number 1; a string such as "1" or any other kind does not count.
bool offers_version_one(const pb::ListValue& versions) {
    for (const pb::Value& version : versions.values()) {
        if (version.kind_case() == pb::Value::kNumberValue && version.number_value() == kVersionOne) {
            return true;
        }
    }
    return false;
}

// False when protobuf cannot print the object.
bool print(const pb::Struct& object, std::string& json) {
    json.clear();
    return pb::util::MessageToJsonString(object, &json).ok();
}

}  // namespace

bool read_handshake_request(const uint8_t* data, size_t size, std::string& token, std::string& reason) {
    token.clear();
    pb::Struct request;
    // A null pointer is refused with the same reason as text that is not JSON.
    if (data == nullptr ||
        !pb::util::JsonStringToMessage(std::string(reinterpret_cast<const char*>(data), size), &request).ok()) {
        reason = "handshake is not JSON";
        return false;
    }
    // Each lookup names the kind it expects, and the checks below treat nullptr as a missing or
    // unusable member.
    const pb::Value* type = network::json_member(request, "type", pb::Value::kStringValue);
    const pb::Value* version = network::json_member(request, "version", pb::Value::kNumberValue);
    const pb::Value* given = network::json_member(request, "token", pb::Value::kStringValue);
    const pb::Value* versions = network::json_member(request, "supportedEnvelopeVersions", pb::Value::kListValue);
    // Checks run in a fixed order, so a request wrong in several ways gets the first reason: type
    // and version, then envelope versions, then token.
    if (type == nullptr || type->string_value() != "reliable_handshake" || version == nullptr ||
        version->number_value() != kVersionOne) {
        reason = "handshake type or version is not supported";
        return false;
    }
    if (versions == nullptr || !offers_version_one(versions->list_value())) {
        reason = "envelope version 1 is not offered";
        return false;
    }
    if (given == nullptr || given->string_value().empty()) {
        reason = "handshake carries no token";
        return false;
    }
    // token is set only on success; because it was cleared on entry, any failure leaves it empty.
    token = given->string_value();
    return true;
}

// hostSlot is always kRelayHostSlot, whatever the roster holds; the roster goes out as a list of
// playerId and slot objects in the given order.
bool build_handshake_ack(uint8_t player_slot, const std::vector<RelayRosterEntry>& roster, std::string& json) {
    pb::Struct ack;
    auto& fields = *ack.mutable_fields();
    fields["type"].set_string_value("reliable_handshake_ack");
    fields["selectedEnvelopeVersion"].set_number_value(kVersionOne);
    fields["playerSlot"].set_number_value(player_slot);
    fields["hostSlot"].set_number_value(kRelayHostSlot);
    auto* slots = fields["playerSlots"].mutable_list_value();
    for (const RelayRosterEntry& entry : roster) {
        auto& entry_fields = *slots->add_values()->mutable_struct_value()->mutable_fields();
        entry_fields["playerId"].set_string_value(entry.player_id);
        entry_fields["slot"].set_number_value(entry.slot);
    }
    return print(ack, json);
}

// The reason is sent as the caller gives it.
bool build_handshake_rejection(const std::string& reason, std::string& json) {
    pb::Struct rejection;
    auto& fields = *rejection.mutable_fields();
    fields["type"].set_string_value("reliable_handshake_rejected");
    fields["reason"].set_string_value(reason);
    return print(rejection, json);
}

}  // namespace zeq::relay
