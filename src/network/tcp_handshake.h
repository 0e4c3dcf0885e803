#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/network_transport.h"

namespace zeq::network {

// What the server's "reliable_handshake_ack" told us. Without envelope
// version 1 the slots stay 0 and the roster empty.
struct TcpAcknowledgement {
    uint8_t selected_version = 0;
    uint8_t player_slot = 0;
    uint8_t host_slot = 0;
    std::vector<SlotAssignment> roster;
};

// The JSON text of the "reliable_handshake" request, with line breaks and
// indentation. "TCP transport handshake could not be encoded" on failure.
bool build_tcp_handshake(const std::string& token, std::string& json, std::string& error);

// Reads the acknowledgement frame's payload. Fails with the texts of the
// reliable handshake ("... invalid acknowledgement", "... authentication was
// rejected", "... missing slot metadata", "TCP slot roster entry is invalid",
// "TCP slot metadata is invalid").
bool read_tcp_acknowledgement(const std::vector<uint8_t>& payload, TcpAcknowledgement& out, std::string& error);

}  // namespace zeq::network
