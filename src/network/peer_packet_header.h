#pragma once

// The peer packet: what one player's multiplayer object sends to the others
// inside the payload of a P2P data-plane envelope. A fixed 33-byte header in
// network byte order, then the packet bytes (or one fragment of them).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "network/big_endian.h"

namespace zeq::network {

inline constexpr uint8_t kPeerPacketMagic[4] = {'Z', 'E', 'Q', 'G'};
inline constexpr size_t kPeerPacketHeaderBytes = 33;
inline constexpr uint8_t kPeerPacketVersion = 1;

// Kinds; 2 is unused and, like every other value, dropped on receipt.
inline constexpr uint8_t kPeerPacketHostAnnouncement = 1;
inline constexpr uint8_t kPeerPacketData = 3;
inline constexpr uint8_t kPeerPacketDisconnectNotice = 4;
// Presence: a player that is on the data plane says so with the session
// nonce it knows (0 when it has none yet; the host answers that with its
// announcement), and a player that shares the nonce answers it directly.
// Both travel reliably with no payload beyond "{}"; players that do not know
// these kinds drop them.
inline constexpr uint8_t kPeerPacketPresence = 5;
inline constexpr uint8_t kPeerPacketPresenceAnswer = 6;

// Transfer modes, numbered as the engine numbers them.
inline constexpr uint8_t kTransferUnreliable = 0;
inline constexpr uint8_t kTransferUnreliableOrdered = 1;
inline constexpr uint8_t kTransferReliable = 2;

inline constexpr uint32_t kMaxPeerPacketBytes = 16777216;
inline constexpr uint16_t kMaxPeerPacketFragments = 4096;

struct PeerPacketHeader {
    uint8_t kind = kPeerPacketData;
    uint8_t transfer_mode = kTransferUnreliable;
    uint32_t sequence = 0;
    uint32_t message_id = 0;
    uint16_t fragment_index = 0;
    uint16_t fragment_count = 1;
    uint32_t total_length = 0;
    uint64_t session_nonce = 0;
};

// The header (magic, version 1, both reserved bytes 0) followed by `size`
// bytes from `payload`.
std::vector<uint8_t> build_peer_packet(const PeerPacketHeader& header, const uint8_t* payload, size_t size);
// The same bytes appended to `out` (after an envelope header, say).
void append_peer_packet(const PeerPacketHeader& header, const uint8_t* payload, size_t size, std::vector<uint8_t>& out);

// Reads the header from `size` bytes at `data`. False when fewer than 33
// bytes are there or the magic or version is not ours; the payload is the
// bytes after the first 33. The reserved bytes are not looked at.
// Inline: every received packet is read with it.
inline bool read_peer_packet_header(const uint8_t* data, size_t size, PeerPacketHeader& out) {
    if (data == nullptr || size < kPeerPacketHeaderBytes) {
        return false;
    }
    if (data[0] != kPeerPacketMagic[0] || data[1] != kPeerPacketMagic[1] || data[2] != kPeerPacketMagic[2] ||
        data[3] != kPeerPacketMagic[3] || data[4] != kPeerPacketVersion) {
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
