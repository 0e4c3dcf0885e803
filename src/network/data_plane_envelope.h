#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/big_endian.h"

namespace zeq::network {

// Flag bits of an envelope.
inline constexpr uint8_t kEnvelopeFlagKeepalive = 1;  // set by the transport keepalive; not read here
inline constexpr uint8_t kEnvelopeFlagFragment = 2;   // fragment metadata follows the P2P metadata

// Message kinds this system produces; the others (up to 24) carry no fields of their own.
inline constexpr uint8_t kMessageKindCustom = 0;
inline constexpr uint8_t kMessageKindP2p = 1;
inline constexpr uint8_t kMessageKindKeepalive = 11;
inline constexpr uint8_t kMaxMessageKind = 24;

// Where the server sends an envelope.
inline constexpr uint8_t kRouteRoomHost = 0;
inline constexpr uint8_t kRouteBroadcast = 1;
inline constexpr uint8_t kRouteDirect = 2;
inline constexpr uint8_t kRouteTargetMask = 3;

// The P2P metadata this system writes: the ASCII bytes "KTPV".
inline constexpr uint32_t kP2pMetadataKtpv = 0x4B545056u;

inline constexpr size_t kEnvelopeBaseHeaderBytes = 4;
inline constexpr size_t kEnvelopeFragmentBytes = 24;

// One data-plane message, version 1. The version is not in the bytes: the TCP
// handshake settles it before any envelope moves.
struct DataPlaneEnvelope {
    uint8_t flags = 0;
    uint8_t message_kind = kMessageKindCustom;
    std::string custom_type;  // kind 0 only: 1..255 bytes
    uint8_t route_kind = kRouteBroadcast;
    uint8_t source_slot = 0;
    uint8_t target_slot = 0;    // route kind 2 only: 1..64
    uint64_t target_mask = 0;   // route kind 3 only: bit (s - 1) addresses slot s
    uint32_t p2p_metadata = 0;  // kind 1 only
    std::array<uint8_t, 16> fragment_id{};
    uint16_t fragment_index = 0;
    uint16_t fragment_count = 0;
    uint32_t fragment_total_length = 0;
    bool has_fragment = false;  // must match kEnvelopeFlagFragment
    std::vector<uint8_t> payload;
};

// Checks the record's fields; false with the first rule broken in `error`.
bool validate_envelope(const DataPlaneEnvelope& envelope, std::string& error);

// Replaces `out` with the envelope's bytes. Fields that the kind and route do
// not carry are neither checked nor written.
bool encode_envelope(const DataPlaneEnvelope& envelope, std::vector<uint8_t>& out, std::string& error);

// Reads an envelope from `size` bytes at `data` (never past them) and
// validates it. `out` is reset first, so on failure it holds what was read.
bool decode_envelope(const uint8_t* data, size_t size, DataPlaneEnvelope& out, std::string& error);
bool decode_envelope(const std::vector<uint8_t>& bytes, DataPlaneEnvelope& out, std::string& error);

// An envelope's header as read in place, for the paths that decode every
// frame: the fields of DataPlaneEnvelope without storage of their own (the
// custom type and the fragment id point into the bytes read, and stay valid
// as long as they do).
struct EnvelopeHeader {
    uint8_t flags = 0;
    uint8_t message_kind = kMessageKindCustom;
    const char* custom_type = nullptr;
    size_t custom_type_size = 0;
    uint8_t route_kind = kRouteBroadcast;
    uint8_t source_slot = 0;
    uint8_t target_slot = 0;
    uint64_t target_mask = 0;
    uint32_t p2p_metadata = 0;
    const uint8_t* fragment_id = nullptr;  // 16 bytes, when has_fragment
    uint16_t fragment_index = 0;
    uint16_t fragment_count = 0;
    uint32_t fragment_total_length = 0;
    bool has_fragment = false;
};

// The highest slot a source or direct route may name (kMaxSlot).
inline constexpr uint8_t kEnvelopeMaxSlot = 64;

// Back to a default header. Field by field: assigning a default-made header
// builds it on the stack first, and reading that back stalls on every frame.
inline void clear_envelope_header(EnvelopeHeader& header) {
    header.flags = 0;
    header.message_kind = kMessageKindCustom;
    header.custom_type = nullptr;
    header.custom_type_size = 0;
    header.route_kind = kRouteBroadcast;
    header.source_slot = 0;
    header.target_slot = 0;
    header.target_mask = 0;
    header.p2p_metadata = 0;
    header.fragment_id = nullptr;
    header.fragment_index = 0;
    header.fragment_count = 0;
    header.fragment_total_length = 0;
    header.has_fragment = false;
}

// The full walk of read_envelope_header, for any envelope.
bool read_envelope_header_walk(const uint8_t* data, size_t size, EnvelopeHeader& out, size_t& payload_offset,
                               std::string& error);

// Reads and checks the header as decode_envelope does; `payload_offset` says
// where the payload starts in `data` (it runs to the end), 0 on failure.
// Inline, since every received frame is read with it: nearly every frame a
// player receives is a P2P message without fragment metadata, for the host,
// the room or one slot, and takes the same checks as the full walk in a few
// instructions. Anything else, a bad frame included (for its text), takes
// the walk.
inline bool read_envelope_header(const uint8_t* data, size_t size, EnvelopeHeader& out, size_t& payload_offset,
                                 std::string& error) {
    if (data != nullptr && size >= kEnvelopeBaseHeaderBytes + 4 && data[0] == 0 && data[1] == kMessageKindP2p &&
        data[3] <= kEnvelopeMaxSlot) {
        const uint8_t route = data[2];
        size_t header_bytes = 0;
        uint8_t target = 0;
        if (route == kRouteRoomHost || route == kRouteBroadcast) {
            header_bytes = kEnvelopeBaseHeaderBytes + 4;
        } else if (route == kRouteDirect && size >= kEnvelopeBaseHeaderBytes + 5 && data[4] >= 1 &&
                   data[4] <= kEnvelopeMaxSlot) {
            target = data[4];
            header_bytes = kEnvelopeBaseHeaderBytes + 5;
        }
        if (header_bytes != 0) {
            clear_envelope_header(out);
            out.message_kind = kMessageKindP2p;
            out.route_kind = route;
            out.source_slot = data[3];
            out.target_slot = target;
            out.p2p_metadata = read_u32(data + header_bytes - 4);
            payload_offset = header_bytes;
            return true;
        }
    }
    return read_envelope_header_walk(data, size, out, payload_offset, error);
}

// The same reading and checks without copying the payload: `out.payload` is
// left empty and `payload_offset` says where the payload starts in `data`
// (it runs to the end). For the paths that only route or take the payload
// apart, where a copy of every frame would be wasted.
bool decode_envelope_header(const uint8_t* data, size_t size, DataPlaneEnvelope& out, size_t& payload_offset,
                            std::string& error);

}  // namespace zeq::network
