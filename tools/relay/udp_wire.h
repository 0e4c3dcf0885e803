#pragma once

// The relay's side of the datagram formats: it reads authentication
// requests and data datagrams and writes acknowledgements. Every datagram
// starts with "ZEQU", wire version 1 and a type; numbers are big-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/room_registry.h"
#include "relay_token/token_claims.h"

namespace zeq::relay {

// The client reads its acknowledgement into a buffer of this size; a longer
// one could never be read whole.
inline constexpr size_t kUdpAckMaxBytes = 2048;

struct UdpAuthRequest {
    std::string token;
    bool has_version = false;
    uint8_t version = 0;
};

// An authentication request: header, 16-bit token length, the token and at
// most one envelope version byte after it. Nothing else may follow.
bool parse_udp_auth_request(const uint8_t* data, size_t size, UdpAuthRequest& out);

struct UdpAuthReply {
    SessionId session{};
    uint32_t payload_limit = 0;
    bool with_slots = false;  // only when the request asked for an envelope version
    uint8_t version = 0;
    uint8_t player_slot = 0;
    uint8_t host_slot = kRelayHostSlot;
    std::vector<RelayRosterEntry> roster;
};

// The acknowledgement: session id, payload limit, 8 bytes of zeros, then
// (with slots) the version, player slot, host slot and the roster entries.
std::vector<uint8_t> build_udp_auth_ack(const UdpAuthReply& reply);

// The size of an acknowledgement with slots for `roster`.
size_t udp_auth_ack_size(const std::vector<RelayRosterEntry>& roster);

// A data datagram of one of our sessions (a session id of our length) with at
// least one payload byte; `payload_offset` says where the payload starts.
bool parse_udp_data(const uint8_t* data, size_t size, SessionId& session, size_t& payload_offset);

}  // namespace zeq::relay
