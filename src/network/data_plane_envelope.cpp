/*
 * Encodes and decodes the data-plane envelope. It has four base bytes (flags, message kind, route
 * kind, source slot), then a target slot byte or an 8-byte target mask depending on the route.
 * Next comes, depending on the kind, a length-prefixed custom type or 4 bytes of P2P metadata plus
 * an optional fragment block, and then the payload. One templated walk, read_header, fills either
 * a DataPlaneEnvelope, which copies the type and fragment id, or an EnvelopeHeader, which points
 * into the input. check_fields then applies the same rules that encode_envelope applies before
 * writing, and every multi-byte field is big-endian.
 */
#include "network/data_plane_envelope.h"

#include <algorithm>

#include "network/big_endian.h"
#include "network/slot_metadata.h"

namespace zeq::network {

static_assert(kEnvelopeMaxSlot == kMaxSlot, "the envelope's fast path checks slots against kMaxSlot");

namespace {

constexpr size_t kMaxCustomTypeBytes = 255;
// Flags are accepted only up to the two known flags combined; any larger value fails the header
// check.
constexpr uint8_t kMaxFlags = kEnvelopeFlagKeepalive | kEnvelopeFlagFragment;
// Largest header before the payload (base, mask, P2P metadata, fragment).
constexpr size_t kMaxEnvelopeOverhead = 44;

bool fail(std::string& error, const char* text) {
    error = text;
    return false;
}

template <class Envelope>
bool route_is_valid(const Envelope& envelope) {
    // Each route allows exactly one target form: room host and broadcast carry none, direct
    // carries a slot from 1 to kMaxSlot, and a mask route carries a non-zero mask.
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

// Back to a default envelope, keeping the storage of the type and payload:
// the receive paths decode every frame into one envelope.
void clear_envelope(DataPlaneEnvelope& out) {
    out.flags = 0;
    out.message_kind = kMessageKindCustom;
    out.custom_type.clear();
    out.route_kind = kRouteBroadcast;
    out.source_slot = 0;
    out.target_slot = 0;
    out.target_mask = 0;
    out.p2p_metadata = 0;
    out.fragment_id.fill(0);
    out.fragment_index = 0;
    out.fragment_count = 0;
    out.fragment_total_length = 0;
    out.has_fragment = false;
    out.payload.clear();
}

// Walks the input; every read first checks that its bytes are there.
class EnvelopeReader {
public:
    EnvelopeReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // Points `part` at the next `count` bytes; false when `count` is 0 or
    // fewer bytes remain, with the part's "is truncated" text in `error`.
    bool take(size_t count, const char* part_name, const uint8_t*& part, std::string& error) {
        // Comparing with the remaining byte count, rather than computing offset_ + count, avoids
        // overflow; the remaining count cannot underflow because the caller checked that the base
        // header fits.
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

size_t custom_type_size(const DataPlaneEnvelope& envelope) { return envelope.custom_type.size(); }
size_t custom_type_size(const EnvelopeHeader& header) { return header.custom_type_size; }

void set_custom_type(DataPlaneEnvelope& envelope, const uint8_t* bytes, size_t size) {
    envelope.custom_type.assign(reinterpret_cast<const char*>(bytes), size);
}
void set_custom_type(EnvelopeHeader& header, const uint8_t* bytes, size_t size) {
    // The header keeps a pointer into the caller's bytes with no terminator, not a copy; the input
    // must outlive it, and custom_type_size bounds every read.
    header.custom_type = reinterpret_cast<const char*>(bytes);
    header.custom_type_size = size;
}

void set_fragment_id(DataPlaneEnvelope& envelope, const uint8_t* bytes) {
    std::copy(bytes, bytes + envelope.fragment_id.size(), envelope.fragment_id.begin());
}
// Likewise a pointer into the input: the id bytes that come before the fragment index at offset
// 16.
void set_fragment_id(EnvelopeHeader& header, const uint8_t* bytes) { header.fragment_id = bytes; }

void clear_header(DataPlaneEnvelope& envelope) { clear_envelope(envelope); }
void clear_header(EnvelopeHeader& header) { clear_envelope_header(header); }

template <class Envelope>
bool check_fields(const Envelope& envelope, std::string& error) {
    // A source_slot of 0 passes; only values above kMaxSlot fail.
    if (envelope.flags > kMaxFlags || envelope.source_slot > kMaxSlot) {
        return fail(error, "DataPlaneEnvelope V1 header is invalid");
    }
    if (!route_is_valid(envelope)) {
        return fail(error, "DataPlaneEnvelope V1 route is invalid");
    }
    // 255 is the most a one-byte length prefix can hold, so the encoder's cast of the type size
    // cannot wrap.
    if (envelope.message_kind == kMessageKindCustom &&
        (custom_type_size(envelope) == 0 || custom_type_size(envelope) > kMaxCustomTypeBytes)) {
        return fail(error, "DataPlaneEnvelope V1 custom type is invalid");
    }
    if (envelope.message_kind > kMaxMessageKind) {
        return fail(error, "DataPlaneEnvelope V1 message kind is invalid");
    }
    const bool fragment_flag = (envelope.flags & kEnvelopeFlagFragment) != 0;
    // The fragment flag and has_fragment must agree, and fragments belong only to P2P; for
    // example, a custom message with the fragment bit fails here.
    if (envelope.has_fragment != fragment_flag || (fragment_flag && envelope.message_kind != kMessageKindP2p)) {
        return fail(error, "DataPlaneEnvelope V1 fragment metadata is inconsistent");
    }
    // The index must be below the count: with fragment_count 3, indices 0 to 2 pass and 3 fails.
    if (envelope.has_fragment && (envelope.fragment_count == 0 || envelope.fragment_index >= envelope.fragment_count ||
                                  envelope.fragment_total_length == 0)) {
        return fail(error, "DataPlaneEnvelope V1 fragment metadata is invalid");
    }
    return true;
}

// Reads the header into a DataPlaneEnvelope or an EnvelopeHeader: one walk
// and one set of checks for both.
template <class Envelope>
bool read_header(const uint8_t* data, size_t size, Envelope& out, size_t& payload_offset, std::string& error) {
    // Zeroed first so that any failure before the walk ends leaves 0, which decode_envelope reads
    // as no payload.
    payload_offset = 0;
    if (data == nullptr || size < kEnvelopeBaseHeaderBytes) {
        return fail(error, "DataPlaneEnvelope V1 base header is truncated");
    }
    // This runs only after the length check, so a truncated base header leaves `out` as it was.
    clear_header(out);
    out.flags = data[0];
    out.message_kind = data[1];
    out.route_kind = data[2];
    out.source_slot = data[3];

    EnvelopeReader reader(data, size);
    const uint8_t* part = nullptr;
    // Route fields come before kind fields; an unknown route stops the walk, since the length of
    // its target is unknown.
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

    // Kinds in range other than custom and P2P carry no extra bytes, so the payload follows
    // directly.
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
        set_custom_type(out, part, length);
    } else if (out.message_kind == kMessageKindP2p) {
        if (!reader.take(4, "P2P metadata", part, error)) {
            return false;
        }
        out.p2p_metadata = read_u32(part);
        // The fragment block is read only for P2P; a fragment flag on any other kind is left for
        // check_fields to reject as inconsistent.
        if ((out.flags & kEnvelopeFlagFragment) != 0) {
            if (!reader.take(kEnvelopeFragmentBytes, "fragment metadata", part, error)) {
                return false;
            }
            set_fragment_id(out, part);
            // Fragment block layout: the id bytes, then the index at 16, the count at 18 and the
            // total length at 20.
            out.fragment_index = read_u16(part + 16);
            out.fragment_count = read_u16(part + 18);
            out.fragment_total_length = read_u32(part + 20);
            out.has_fragment = true;
        }
    }
    // Set before check_fields runs, so even a header that fails the checks reports where its
    // payload starts.
    payload_offset = size - reader.remaining();
    return check_fields(out, error);
}

}  // namespace

bool validate_envelope(const DataPlaneEnvelope& envelope, std::string& error) { return check_fields(envelope, error); }

bool encode_envelope(const DataPlaneEnvelope& envelope, std::vector<uint8_t>& out, std::string& error) {
    if (!validate_envelope(envelope, error)) {
        return false;
    }
    // `out` is cleared only after validation, so a failed encode leaves it untouched.
    out.clear();
    out.reserve(envelope.payload.size() + kMaxEnvelopeOverhead);
    out.push_back(envelope.flags);
    out.push_back(envelope.message_kind);
    out.push_back(envelope.route_kind);
    out.push_back(envelope.source_slot);
    // Written in the order read_header walks: route field, then kind fields, then payload.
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
    return read_header(data, size, out, payload_offset, error);
}

bool read_envelope_header_walk(const uint8_t* data, size_t size, EnvelopeHeader& out, size_t& payload_offset,
                               std::string& error) {
    return read_header(data, size, out, payload_offset, error);
}

bool decode_envelope(const std::vector<uint8_t>& bytes, DataPlaneEnvelope& out, std::string& error) {
    return decode_envelope(bytes.data(), bytes.size(), out, error);
}

}  // namespace zeq::network
