/*
 * Parses the data-plane descriptor JSON into a DataPlaneDescriptor. The text is read into a
 * protobuf Struct, then checked in a fixed order: version, shared token, expiry, and then the tcp
 * and rawUdp transport objects. The first failing check sets one of four error codes and stops.
 * Each helper looks up one member of the expected JSON kind through json_member and rejects it
 * when it is missing, empty or out of range. The token read for TCP is copied to UDP at the end,
 * so both transports carry the same token.
 */
#include "hostbridge/descriptor_parser.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <cmath>

#include "network/json_member.h"

namespace zeq::hostbridge {
namespace {

namespace pb = google::protobuf;

constexpr const char* kUnsupportedVersion = "UNSUPPORTED_DATA_PLANE_DESCRIPTOR_VERSION";
constexpr const char* kInvalid = "INVALID_DATA_PLANE_DESCRIPTOR";
constexpr const char* kTcpUnavailable = "TCP_DATA_PLANE_UNAVAILABLE";
constexpr const char* kUdpUnavailable = "UDP_DATA_PLANE_UNAVAILABLE";

// 2^64 as a double; every double below it converts to uint64_t exactly.
constexpr double kTwoTo64 = 18446744073709551616.0;

// A whole, finite number in 1..maximum. `maximum` of 0 means "up to 2^64 - 1".
bool whole_number(const pb::Struct& object, const char* key, double maximum, uint64_t& out) {
    // A null result is treated as missing; the key must hold a JSON number.
    const pb::Value* value = network::json_member(object, key, pb::Value::kNumberValue);
    if (value == nullptr) {
        return false;
    }
    const double number = value->number_value();
    // Rejects NaN, infinities, zero, negatives and fractions: 8080.5 fails the floor test, and 0
    // fails the lower bound.
    if (!std::isfinite(number) || number <= 0 || std::floor(number) != number) {
        return false;
    }
    // With a maximum of 65535, 65536 is rejected. With 0, the bound is 2^64 exclusive, so the cast
    // below stays in range.
    if (maximum > 0 ? number > maximum : number >= kTwoTo64) {
        return false;
    }
    out = static_cast<uint64_t>(number);
    return true;
}

bool non_empty_string(const pb::Struct& object, const char* key, std::string& out) {
    const pb::Value* value = network::json_member(object, key, pb::Value::kStringValue);
    // An empty string is rejected the same way as an absent key.
    if (value == nullptr || value->string_value().empty()) {
        return false;
    }
    out = value->string_value();
    return true;
}

const pb::Struct* object_member(const pb::Struct& object, const char* key) {
    const pb::Value* value = network::json_member(object, key, pb::Value::kStructValue);
    // The pointer refers into `object` and is only valid while that Struct lives.
    return value == nullptr ? nullptr : &value->struct_value();
}

// Sets the code and returns false, so each check can end with a single return statement.
bool fail(std::string& error, const char* code) {
    error = code;
    return false;
}

}  // namespace

bool parse_data_plane_descriptor(const std::string& json, DataPlaneDescriptor& descriptor, std::string& error) {
    // The reset means a failed parse never leaves values from an earlier call behind.
    descriptor = DataPlaneDescriptor();
    error.clear();

    pb::Struct root;
    pb::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    if (!pb::util::JsonStringToMessage(json, &root, options).ok()) {
        return fail(error, kInvalid);
    }

    uint64_t number = 0;
    const pb::Value* version = network::json_member(root, "version", pb::Value::kNumberValue);
    // The version must be the number 1. A missing version, the string "1" or 2 all give the
    // unsupported-version code rather than the invalid code.
    if (version == nullptr || version->number_value() != 1.0) {
        return fail(error, kUnsupportedVersion);
    }
    if (!non_empty_string(root, "token", descriptor.tcp.token)) {
        return fail(error, kInvalid);
    }
    // Any whole number from 1 up to below 2^64 is accepted for the expiry.
    if (!whole_number(root, "expiresAtUnixMs", 0, number)) {
        return fail(error, kInvalid);
    }
    descriptor.tcp.expires_at_unix_ms = number;
    const pb::Struct* transports = object_member(root, "transports");
    if (transports == nullptr) {
        return fail(error, kInvalid);
    }

    const pb::Struct* tcp = object_member(*transports, "tcp");
    // An absent tcp object gives its own unavailable code; a tcp object that is present but
    // malformed gives the invalid code.
    if (tcp == nullptr) {
        return fail(error, kTcpUnavailable);
    }
    if (!non_empty_string(*tcp, "host", descriptor.tcp.host)) {
        return fail(error, kInvalid);
    }
    // Port must be 1..65535, so the uint16_t cast below is exact.
    if (!whole_number(*tcp, "port", 65535, number)) {
        return fail(error, kInvalid);
    }
    descriptor.tcp.port = static_cast<uint16_t>(number);
    // The bound is 2^32 - 1, so the uint32_t cast below cannot truncate.
    if (!whole_number(*tcp, "frameMaxBytes", 4294967295.0, number)) {
        return fail(error, kInvalid);
    }
    descriptor.tcp.frame_max_bytes = static_cast<uint32_t>(number);

    // The UDP transport is read from the key "rawUdp"; a missing one gives the UDP-unavailable
    // code.
    const pb::Struct* udp = object_member(*transports, "rawUdp");
    if (udp == nullptr) {
        return fail(error, kUdpUnavailable);
    }
    if (!non_empty_string(*udp, "host", descriptor.udp.host)) {
        return fail(error, kInvalid);
    }
    if (!whole_number(*udp, "port", 65535, number)) {
        return fail(error, kInvalid);
    }
    descriptor.udp.port = static_cast<uint16_t>(number);
    if (!whole_number(*udp, "payloadMaxBytes", 4294967295.0, number)) {
        return fail(error, kInvalid);
    }
    descriptor.udp.payload_max_bytes = static_cast<uint32_t>(number);

    // The descriptor has a single top-level token, which is shared by both transports.
    descriptor.udp.token = descriptor.tcp.token;
    return true;
}

}  // namespace zeq::hostbridge
