#pragma once

// The datagrams of the unreliable data-plane channel. Each starts with the
// magic "ZEQU", wire version 1 and a type byte; numbers are big-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/network_transport.h"

namespace zeq::network {

inline constexpr uint8_t kUdpWireVersion = 1;
inline constexpr uint8_t kUdpAuthRequest = 1;
inline constexpr uint8_t kUdpAuthAcknowledgement = 2;
inline constexpr uint8_t kUdpData = 3;
inline constexpr size_t kUdpHeaderBytes = 6;
// Magic, version, type and the 16-bit session id length of a data datagram.
inline constexpr size_t kUdpDataPrefixBytes = 8;
// Token and session id lengths travel in 16-bit fields.
inline constexpr size_t kUdpMaxFieldBytes = 65535;

// True when the bytes begin with the magic, wire version 1 and `type`.
bool is_udp_datagram_of_type(const uint8_t* data, size_t size, uint8_t type);

// The authentication request; the envelope version byte is appended only when
// `envelope_version` is not 0. Fails when the token does not fit its 16-bit
// length field.
bool build_udp_auth_request(const std::string& token, uint8_t envelope_version, std::vector<uint8_t>& out,
                            std::string& error);

struct UdpAuthAcknowledgement {
    std::vector<uint8_t> session_id;
    uint32_t payload_limit = 0;  // the server's
    uint8_t selected_version = 0;
    uint8_t player_slot = 0;
    uint8_t host_slot = 0;
    std::vector<SlotAssignment> roster;
};

// Reads the acknowledgement of a request that asked for `requested_version`
// (0 = none), from `size` bytes at `data` and never past them. Slot data is
// read only when a version was asked for.
bool read_udp_auth_acknowledgement(const uint8_t* data, size_t size, uint8_t requested_version,
                                   UdpAuthAcknowledgement& out, std::string& error);

// A data datagram carrying `size` payload bytes for the session.
std::vector<uint8_t> build_udp_data_datagram(const std::vector<uint8_t>& session_id, const uint8_t* payload,
                                             size_t size);

// Bytes before the payload of a data datagram for a session id of `session_size` bytes.
inline size_t udp_data_header_bytes(size_t session_size) { return kUdpDataPrefixBytes + session_size; }
// Writes those bytes to `out` (room for udp_data_header_bytes(session_size)).
void write_udp_data_header(uint8_t* out, const uint8_t* session_id, size_t session_size);

// True when the bytes are a data datagram of this session with at least one
// payload byte; `payload_offset` then says where the payload starts.
bool match_udp_data_datagram(const uint8_t* data, size_t size, const std::vector<uint8_t>& session_id,
                             size_t& payload_offset);

}  // namespace zeq::network
