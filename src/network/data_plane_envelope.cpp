#include "network/data_plane_envelope.h"

#include <algorithm>

#include "network/big_endian.h"
#include "network/slot_metadata.h"

namespace zeq::network {
namespace {

constexpr size_t kMaxCustomTypeBytes = 255;
constexpr uint8_t kMaxFlags = kEnvelopeFlagKeepalive | kEnvelopeFlagFragment;
// Largest header before the payload (base, mask, P2P metadata, fragment).
constexpr size_t kMaxEnvelopeOverhead = 44;

bool fail(std::string& error, const char* text) {
    error = text;
    return false;
}

bool route_is_valid(const DataPlaneEnvelope& envelope) {
    switch (envelope.route_kind) {
    case kRouteRoomHost:
    case kRouteBroadcast:
        return envelope.target_slot == 0 && envelope.target_mask == 0;
    case kRouteDirect:
        return envelope.target_slot >= 1 && envelope.target_slot <= kMaxSlot && envelope.target_mask == 0;
    case kRouteTargetMask:
        return envelope.target_slot == 0 && envelope.target_mask != 0;
    default:
        return false;
    }
}

// Walks the input; every read first checks that its bytes are there.
class EnvelopeReader {
public:
    EnvelopeReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // Points `part` at the next `count` bytes; false when `count` is 0 or
    // fewer bytes remain, with the part's "is truncated" text in `error`.
    bool take(size_t count, const char* part_name, const uint8_t*& part, std::string& error) {
        if (count == 0 || size_ - offset_ < count) {
            error = std::string("DataPlaneEnvelope V1 ") + part_name + " is truncated";
            return false;
        }
        part = data_ + offset_;
        offset_ += count;
        return true;
    }

    size_t remaining() const { return size_ - offset_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = kEnvelopeBaseHeaderBytes;  // the caller has read the base header
};

}  // namespace

bool validate_envelope(const DataPlaneEnvelope& envelope, std::string& error) {
    if (envelope.flags > kMaxFlags || envelope.source_slot > kMaxSlot) {
        return fail(error, "DataPlaneEnvelope V1 header is invalid");
    }
    if (!route_is_valid(envelope)) {
        return fail(error, "DataPlaneEnvelope V1 route is invalid");
    }
    if (envelope.message_kind == kMessageKindCustom &&
        (envelope.custom_type.empty() || envelope.custom_type.size() > kMaxCustomTypeBytes)) {
        return fail(error, "DataPlaneEnvelope V1 custom type is invalid");
    }
    if (envelope.message_kind > kMaxMessageKind) {
        return fail(error, "DataPlaneEnvelope V1 message kind is invalid");
    }
    const bool fragment_flag = (envelope.flags & kEnvelopeFlagFragment) != 0;
    if (envelope.has_fragment != fragment_flag || (fragment_flag && envelope.message_kind != kMessageKindP2p)) {
        return fail(error, "DataPlaneEnvelope V1 fragment metadata is inconsistent");
    }
    if (envelope.has_fragment && (envelope.fragment_count == 0 || envelope.fragment_index >= envelope.fragment_count ||
                                  envelope.fragment_total_length == 0)) {
        return fail(error, "DataPlaneEnvelope V1 fragment metadata is invalid");
    }
    return true;
}

bool encode_envelope(const DataPlaneEnvelope& envelope, std::vector<uint8_t>& out, std::string& error) {
    if (!validate_envelope(envelope, error)) {
        return false;
    }
    out.clear();
    out.reserve(envelope.payload.size() + kMaxEnvelopeOverhead);
    out.push_back(envelope.flags);
    out.push_back(envelope.message_kind);
    out.push_back(envelope.route_kind);
    out.push_back(envelope.source_slot);
    if (envelope.route_kind == kRouteDirect) {
        out.push_back(envelope.target_slot);
    } else if (envelope.route_kind == kRouteTargetMask) {
        append_u64(out, envelope.target_mask);
    }
    if (envelope.message_kind == kMessageKindCustom) {
        out.push_back(static_cast<uint8_t>(envelope.custom_type.size()));
        out.insert(out.end(), envelope.custom_type.begin(), envelope.custom_type.end());
    } else if (envelope.message_kind == kMessageKindP2p) {
        append_u32(out, envelope.p2p_metadata);
        if (envelope.has_fragment) {
            out.insert(out.end(), envelope.fragment_id.begin(), envelope.fragment_id.end());
            append_u16(out, envelope.fragment_index);
            append_u16(out, envelope.fragment_count);
            append_u32(out, envelope.fragment_total_length);
        }
    }
    out.insert(out.end(), envelope.payload.begin(), envelope.payload.end());
    return true;
}

bool decode_envelope(const uint8_t* data, size_t size, DataPlaneEnvelope& out, std::string& error) {
    size_t payload_offset = 0;
    const bool valid = decode_envelope_header(data, size, out, payload_offset, error);
    // On failure `out` keeps what was read, payload included once the header was whole.
    if (payload_offset != 0) {
        out.payload.assign(data + payload_offset, data + size);
    }
    return valid;
}

bool decode_envelope_header(const uint8_t* data, size_t size, DataPlaneEnvelope& out, size_t& payload_offset,
                            std::string& error) {
    payload_offset = 0;
    if (data == nullptr || size < kEnvelopeBaseHeaderBytes) {
        return fail(error, "DataPlaneEnvelope V1 base header is truncated");
    }
    out = DataPlaneEnvelope();
    out.flags = data[0];
    out.message_kind = data[1];
    out.route_kind = data[2];
    out.source_slot = data[3];

    EnvelopeReader reader(data, size);
    const uint8_t* part = nullptr;
    if (out.route_kind == kRouteDirect) {
        if (!reader.take(1, "direct route", part, error)) {
            return false;
        }
        out.target_slot = part[0];
    } else if (out.route_kind == kRouteTargetMask) {
        if (!reader.take(8, "target mask", part, error)) {
            return false;
        }
        out.target_mask = read_u64(part);
    } else if (out.route_kind != kRouteRoomHost && out.route_kind != kRouteBroadcast) {
        return fail(error, "DataPlaneEnvelope V1 route kind is invalid");
    }

    if (out.message_kind > kMaxMessageKind) {
        return fail(error, "DataPlaneEnvelope V1 message kind is invalid");
    }
    if (out.message_kind == kMessageKindCustom) {
        if (!reader.take(1, "custom type length", part, error)) {
            return false;
        }
        const size_t length = part[0];
        // A length of 0 fails here as "truncated", before validation sees it.
        if (!reader.take(length, "custom type", part, error)) {
            return false;
        }
        out.custom_type.assign(reinterpret_cast<const char*>(part), length);
    } else if (out.message_kind == kMessageKindP2p) {
        if (!reader.take(4, "P2P metadata", part, error)) {
            return false;
        }
        out.p2p_metadata = read_u32(part);
        if ((out.flags & kEnvelopeFlagFragment) != 0) {
            if (!reader.take(kEnvelopeFragmentBytes, "fragment metadata", part, error)) {
                return false;
            }
            std::copy(part, part + out.fragment_id.size(), out.fragment_id.begin());
            out.fragment_index = read_u16(part + 16);
            out.fragment_count = read_u16(part + 18);
            out.fragment_total_length = read_u32(part + 20);
            out.has_fragment = true;
        }
    }
    payload_offset = size - reader.remaining();
    return validate_envelope(out, error);
}

bool decode_envelope(const std::vector<uint8_t>& bytes, DataPlaneEnvelope& out, std::string& error) {
    return decode_envelope(bytes.data(), bytes.size(), out, error);
}

}  // namespace zeq::network
