/*
 * Serialises a peer packet as the 33-byte big-endian header followed by the payload, either into a
 * fresh vector reserved for both or appended to a buffer the caller already holds.
 */
#include "network/peer_packet_header.h"

#include "network/big_endian.h"

namespace zeq::network {
std::vector<uint8_t> build_peer_packet(const PeerPacketHeader& header, const uint8_t* payload, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(kPeerPacketHeaderBytes + size);
    append_peer_packet(header, payload, size, out);
    return out;
}

void append_peer_packet(const PeerPacketHeader& header, const uint8_t* payload, size_t size,
                        std::vector<uint8_t>& out) {
    out.insert(out.end(), kPeerPacketMagic, kPeerPacketMagic + sizeof(kPeerPacketMagic));
    out.push_back(kPeerPacketVersion);
    out.push_back(header.kind);
    out.push_back(header.transfer_mode);
    // These two bytes are the reserved bytes at offsets 7 and 8; they are always 0, and the
    // sequence starts at offset 9.
    out.push_back(0);
    out.push_back(0);
    append_u32(out, header.sequence);
    append_u32(out, header.message_id);
    append_u16(out, header.fragment_index);
    append_u16(out, header.fragment_count);
    append_u32(out, header.total_length);
    append_u64(out, header.session_nonce);
    if (size > 0) {
        out.insert(out.end(), payload, payload + size);
    }
}

}  // namespace zeq::network
