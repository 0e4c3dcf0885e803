#include "network/peer_packet_header.h"

#include "network/big_endian.h"

namespace zeq::network {
namespace {

constexpr uint8_t kMagic[4] = {'Z', 'E', 'Q', 'G'};

}  // namespace

std::vector<uint8_t> build_peer_packet(const PeerPacketHeader& header, const uint8_t* payload, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(kPeerPacketHeaderBytes + size);
    append_peer_packet(header, payload, size, out);
    return out;
}

void append_peer_packet(const PeerPacketHeader& header, const uint8_t* payload, size_t size,
                        std::vector<uint8_t>& out) {
    out.insert(out.end(), kMagic, kMagic + sizeof(kMagic));
    out.push_back(kPeerPacketVersion);
    out.push_back(header.kind);
    out.push_back(header.transfer_mode);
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

bool read_peer_packet_header(const uint8_t* data, size_t size, PeerPacketHeader& out) {
    if (data == nullptr || size < kPeerPacketHeaderBytes) {
        return false;
    }
    for (size_t i = 0; i < sizeof(kMagic); ++i) {
        if (data[i] != kMagic[i]) {
            return false;
        }
    }
    if (data[4] != kPeerPacketVersion) {
        return false;
    }
    out.kind = data[5];
    out.transfer_mode = data[6];
    out.sequence = read_u32(data + 9);
    out.message_id = read_u32(data + 13);
    out.fragment_index = read_u16(data + 17);
    out.fragment_count = read_u16(data + 19);
    out.total_length = read_u32(data + 21);
    out.session_nonce = read_u64(data + 25);
    return true;
}

}  // namespace zeq::network
