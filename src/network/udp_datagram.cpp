/*
 * Builds and parses the datagrams of the unreliable channel: a shared six-byte header of magic,
 * wire version and type; an authentication request carrying the token and an optional envelope
 * version; the server's acknowledgement with session id, payload limit and optional slot data; and
 * data datagrams prefixed by the session id. The readers check each length against the given size
 * before reading, and report failures through `error` with the local fail helper.
 */
#include "network/udp_datagram.h"

#include <algorithm>

#include "network/big_endian.h"
#include "network/slot_metadata.h"

namespace zeq::network {
namespace {

constexpr uint8_t kMagic[4] = {'Z', 'E', 'Q', 'U'};
// Bytes of an acknowledgement around its session id: the 8 before it, then
// the payload limit (4) and 8 bytes that are not interpreted.
constexpr size_t kAckFixedBytes = 20;
constexpr size_t kAckMinimumBytes = 12;
constexpr size_t kRosterEntryMinimumBytes = 3;  // slot and id length

bool fail(std::string& error, const char* text) {
    error = text;
    return false;
}

void append_header(std::vector<uint8_t>& out, uint8_t type) {
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    out.push_back(kUdpWireVersion);
    out.push_back(type);
}

// The slot data that follows the selected version byte (at `offset`).
bool read_slot_data(const uint8_t* data, size_t size, size_t offset, UdpAuthAcknowledgement& out, std::string& error) {
    // Callers keep offset at most size, so this subtraction cannot wrap: the acknowledgement
    // reader has already checked that the version byte lies inside.
    if (size - offset < 3) {
        return fail(error, "UDP slot metadata is truncated");
    }
    const uint8_t player_slot = data[offset];
    const uint8_t host_slot = data[offset + 1];
    // The count is one byte, so at most 255 entries are read.
    const size_t count = data[offset + 2];
    offset += 3;
    out.roster.clear();
    for (size_t entry = 0; entry < count; ++entry) {
        if (size - offset < kRosterEntryMinimumBytes) {
            return fail(error, "UDP roster is truncated");
        }
        const uint8_t slot = data[offset];
        // Each entry is a slot byte, a big-endian id length and the id: slot 2, then 0x00 0x05,
        // then five id bytes, takes 8 bytes.
        const size_t id_length = read_u16(data + offset + 1);
        offset += kRosterEntryMinimumBytes;
        // An empty id is refused as well as a short one.
        if (id_length == 0 || size - offset < id_length) {
            return fail(error, "UDP roster id is truncated");
        }
        out.roster.push_back({std::string(reinterpret_cast<const char*>(data + offset), id_length), slot});
        offset += id_length;
    }
    // Trailing bytes after the last entry make the whole acknowledgement invalid. The slots are
    // stored only once the metadata validates.
    if (offset != size || !validate_slot_metadata(player_slot, host_slot, out.roster)) {
        return fail(error, "UDP slot metadata is invalid");
    }
    out.player_slot = player_slot;
    out.host_slot = host_slot;
    return true;
}

}  // namespace

bool is_udp_datagram_of_type(const uint8_t* data, size_t size, uint8_t type) {
    return data != nullptr && size >= kUdpHeaderBytes && std::equal(std::begin(kMagic), std::end(kMagic), data) &&
           data[4] == kUdpWireVersion && data[5] == type;
}

bool build_udp_auth_request(const std::string& token, uint8_t envelope_version, std::vector<uint8_t>& out,
                            std::string& error) {
    if (token.size() > kUdpMaxFieldBytes) {
        return fail(error, "UDP transport token is too long");
    }
    out.clear();
    // The extra byte is room for the optional envelope version.
    out.reserve(kUdpDataPrefixBytes + token.size() + 1);
    append_header(out, kUdpAuthRequest);
    // The length fits 16 bits because of the check above.
    append_u16(out, static_cast<uint16_t>(token.size()));
    out.insert(out.end(), token.begin(), token.end());
    if (envelope_version != 0) {
        out.push_back(envelope_version);
    }
    return true;
}

bool read_udp_auth_acknowledgement(const uint8_t* data, size_t size, uint8_t requested_version,
                                   UdpAuthAcknowledgement& out, std::string& error) {
    // Reset first so a failed read leaves every field at its default.
    out = UdpAuthAcknowledgement();
    if (data == nullptr || size < kAckMinimumBytes || !is_udp_datagram_of_type(data, size, kUdpAuthAcknowledgement)) {
        return fail(error, "UDP transport authentication was rejected");
    }
    const size_t session_length = read_u16(data + kUdpHeaderBytes);
    // For a 16-byte session id: the id fills bytes 8..23, the payload limit 24..27 and the
    // uninterpreted bytes 28..35, so size must be at least 36, and the version byte sits at 36.
    if (session_length == 0 || size < kAckFixedBytes + session_length) {
        return fail(error, "UDP transport returned an invalid acknowledgement");
    }
    const size_t version_offset = kAckFixedBytes + session_length;
    // A version byte is required only when one was asked for, and it must echo the request.
    if (requested_version != 0 && (size < version_offset + 1 || data[version_offset] != requested_version)) {
        return fail(error, "UDP transport returned an invalid acknowledgement");
    }
    const uint8_t* session = data + kUdpDataPrefixBytes;
    out.session_id.assign(session, session + session_length);
    out.payload_limit = read_u32(session + session_length);
    // The server's echo matched, so the requested version is the selected one.
    out.selected_version = requested_version;
    if (requested_version == 0) {
        return true;  // no slot data; anything after the fixed part is ignored
    }
    return read_slot_data(data, size, version_offset + 1, out, error);
}

void write_udp_data_header(uint8_t* out, const uint8_t* session_id, size_t session_size) {
    std::copy(std::begin(kMagic), std::end(kMagic), out);
    out[4] = kUdpWireVersion;
    out[5] = kUdpData;
    // Big-endian, high byte first; only the low 16 bits of session_size are written.
    out[6] = static_cast<uint8_t>(session_size >> 8);
    out[7] = static_cast<uint8_t>(session_size);
    std::copy(session_id, session_id + session_size, out + kUdpDataPrefixBytes);
}

std::vector<uint8_t> build_udp_data_datagram(const std::vector<uint8_t>& session_id, const uint8_t* payload,
                                             size_t size) {
    std::vector<uint8_t> out;
    out.reserve(kUdpDataPrefixBytes + session_id.size() + size);
    append_header(out, kUdpData);
    append_u16(out, static_cast<uint16_t>(session_id.size()));
    out.insert(out.end(), session_id.begin(), session_id.end());
    out.insert(out.end(), payload, payload + size);
    return out;
}

bool match_udp_data_datagram(const uint8_t* data, size_t size, const std::vector<uint8_t>& session_id,
                             size_t& payload_offset) {
    // The size check comes first so the length read at bytes 6 and 7 stays inside the datagram.
    if (size < kUdpDataPrefixBytes || !is_udp_datagram_of_type(data, size, kUdpData) ||
        read_u16(data + kUdpHeaderBytes) != session_id.size()) {
        return false;
    }
    payload_offset = kUdpDataPrefixBytes + session_id.size();
    // At least one payload byte is required: with a 16-byte session id, a 24-byte datagram is
    // refused.
    return size > payload_offset && std::equal(session_id.begin(), session_id.end(), data + kUdpDataPrefixBytes);
}

}  // namespace zeq::network
