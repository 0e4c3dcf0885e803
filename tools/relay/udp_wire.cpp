/*
 * Parses authentication requests and data datagrams, and writes acknowledgements. Every length is
 * checked against the actual size before any byte is read, and `udp_auth_ack_size` follows
 * `build_udp_auth_ack`'s layout field for field, so the token check can refuse rosters whose
 * acknowledgement would not fit.
 */
#include "relay/udp_wire.h"

#include <algorithm>

#include "network/big_endian.h"
#include "network/udp_datagram.h"

namespace zeq::relay {
namespace {

namespace net = zeq::network;

constexpr uint8_t kMagic[4] = {'Z', 'E', 'Q', 'U'};
// Session id length (2), limit (4) and the 8 bytes the client does not read.
constexpr size_t kAckFixedBytes = net::kUdpHeaderBytes + 2 + 4 + 8;
// Version, player slot, host slot and entry count.
constexpr size_t kAckSlotHeaderBytes = 4;
// Each roster entry has a 1-byte slot and a 2-byte id length, followed by the id.
constexpr size_t kRosterEntryFixedBytes = 3;

}  // namespace

bool parse_udp_auth_request(const uint8_t* data, size_t size, UdpAuthRequest& out) {
    out = UdpAuthRequest();
    if (size < net::kUdpDataPrefixBytes || !net::is_udp_datagram_of_type(data, size, net::kUdpAuthRequest)) {
        return false;
    }
    // The token length sits right after the header. `rest` counts the bytes after the length
    // field, and it may exceed the token by at most one version byte.
    const size_t token_size = net::read_u16(data + net::kUdpHeaderBytes);
    const size_t rest = size - net::kUdpDataPrefixBytes;
    // Example: a 10-byte token with `rest` 10 has no version, with `rest` 11 its last byte is the
    // version, and with `rest` 12 it is refused; a zero length is refused too.
    if (token_size == 0 || rest < token_size || rest - token_size > 1) {
        return false;
    }
    const uint8_t* token = data + net::kUdpDataPrefixBytes;
    out.token.assign(reinterpret_cast<const char*>(token), token_size);
    if (rest - token_size == 1) {
        out.has_version = true;
        out.version = token[token_size];
    }
    return true;
}

std::vector<uint8_t> build_udp_auth_ack(const UdpAuthReply& reply) {
    std::vector<uint8_t> out;
    out.reserve(reply.with_slots ? udp_auth_ack_size(reply.roster) : kAckFixedBytes + kSessionIdBytes);
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    out.push_back(net::kUdpWireVersion);
    out.push_back(net::kUdpAuthAcknowledgement);
    // The session id is always 16 bytes long, so this length field is always 16.
    net::append_u16(out, static_cast<uint16_t>(reply.session.size()));
    out.insert(out.end(), reply.session.begin(), reply.session.end());
    net::append_u32(out, reply.payload_limit);
    net::append_u64(out, 0);
    if (!reply.with_slots) {
        return out;
    }
    out.push_back(reply.version);
    out.push_back(reply.player_slot);
    out.push_back(reply.host_slot);
    // The count is a single byte.
    out.push_back(static_cast<uint8_t>(reply.roster.size()));
    for (const RelayRosterEntry& entry : reply.roster) {
        out.push_back(entry.slot);
        net::append_u16(out, static_cast<uint16_t>(entry.player_id.size()));
        out.insert(out.end(), entry.player_id.begin(), entry.player_id.end());
    }
    return out;
}

// Example: ids "ab" and "cde" give the header, 14 fixed bytes, 16 for the session, 4 for the slot
// header, and 5 plus 6 for the two entries.
size_t udp_auth_ack_size(const std::vector<RelayRosterEntry>& roster) {
    size_t size = kAckFixedBytes + kSessionIdBytes + kAckSlotHeaderBytes;
    for (const RelayRosterEntry& entry : roster) {
        size += kRosterEntryFixedBytes + entry.player_id.size();
    }
    return size;
}

bool parse_udp_data(const uint8_t* data, size_t size, SessionId& session, size_t& payload_offset) {
    if (size < net::kUdpDataPrefixBytes || !net::is_udp_datagram_of_type(data, size, net::kUdpData) ||
        net::read_u16(data + net::kUdpHeaderBytes) != kSessionIdBytes) {
        return false;
    }
    payload_offset = net::kUdpDataPrefixBytes + kSessionIdBytes;
    // The `<=` here requires at least one payload byte after the id.
    if (size <= payload_offset) {
        return false;
    }
    std::copy(data + net::kUdpDataPrefixBytes, data + payload_offset, session.begin());
    return true;
}

}  // namespace zeq::relay
