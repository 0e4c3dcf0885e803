/*
 * Builds and checks soak packet bodies. A tagged packet holds the marker in byte 0, then the
 * sender, the mode and a zero byte, the big-endian sequence in bytes 4 to 7 and the big-endian
 * hash in bytes 8 to 15, then a pseudo-random body. make_packet writes the hash last, and read_tag
 * recomputes it. The body bytes come from a generator seeded by (sender, sequence, size), so an
 * untagged packet can be rebuilt exactly.
 */
#include "soak_packet.h"

#include <cstring>

namespace zeq::soak {
namespace {

constexpr uint8_t kMarker = 0xA5;
constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t fnv(uint64_t hash, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * kFnvPrime;
    }
    return hash;
}

// The tag fields, the size and the body after the tag.
uint64_t body_hash(const uint8_t* packet, size_t size) {
    // Hashes bytes 0 to 7 (the hash slot itself is left out), then the size as eight little-endian
    // bytes, then the body from byte 16. A packet cut short or padded therefore no longer matches.
    // Callers pass sizes of kTagBytes or more.
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
    }
    uint64_t hash = fnv(kFnvOffset, packet, 8);
    hash = fnv(hash, length, sizeof length);
    return fnv(hash, packet + kTagBytes, size - kTagBytes);
}

// splitmix64: cheap, and every (sender, sequence) gets its own stream.
uint64_t next_random(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void fill(uint8_t* out, size_t size, uint64_t seed) {
    uint64_t state = seed;
    size_t at = 0;
    // Writes whole 8-byte words first, then part of one more word: for 13 bytes, one full word and
    // the first 5 bytes of a second.
    while (at + 8 <= size) {
        const uint64_t word = next_random(state);
        std::memcpy(out + at, &word, 8);
        at += 8;
    }
    if (at < size) {
        const uint64_t word = next_random(state);
        std::memcpy(out + at, &word, size - at);
    }
}

uint64_t seed_of(uint8_t sender, uint32_t sequence, size_t size) {
    // The size is part of the seed, so the same sender and sequence at another size gives
    // different bytes.
    return (static_cast<uint64_t>(sender) << 56) ^ (static_cast<uint64_t>(sequence) << 20) ^
           static_cast<uint64_t>(size);
}

void put_u32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

uint32_t get_u32(const uint8_t* in) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

}  // namespace

std::vector<uint8_t> make_packet(uint8_t sender, uint8_t mode, uint32_t sequence, size_t size) {
    std::vector<uint8_t> packet(size);
    // Below kTagBytes there is no tag: the whole buffer is generated and `mode` is not used.
    if (size < kTagBytes) {
        fill(packet.data(), size, seed_of(sender, sequence, size));
        return packet;
    }
    packet[0] = kMarker;
    packet[1] = sender;
    packet[2] = mode;
    packet[3] = 0;
    put_u32(packet.data() + 4, sequence);
    fill(packet.data() + kTagBytes, size - kTagBytes, seed_of(sender, sequence, size));
    const uint64_t hash = body_hash(packet.data(), size);
    for (int i = 0; i < 8; ++i) {
        packet[8 + i] = static_cast<uint8_t>(hash >> (56 - 8 * i));
    }
    return packet;
}

TagRead read_tag(const std::vector<uint8_t>& packet, PacketTag& tag) {
    if (packet.size() < kTagBytes) {
        return TagRead::untagged;
    }
    uint64_t stored = 0;
    for (int i = 0; i < 8; ++i) {
        stored = (stored << 8) | packet[8 + i];
    }
    if (packet[0] != kMarker || packet[3] != 0 || stored != body_hash(packet.data(), packet.size())) {
        return TagRead::corrupt;
    }
    tag.sender = packet[1];
    tag.mode = packet[2];
    tag.sequence = get_u32(packet.data() + 4);
    return TagRead::intact;
}

bool is_small_packet(const std::vector<uint8_t>& packet, uint8_t sender, uint32_t sequence) {
    // Regenerates with mode 0, which a small packet never uses. An empty packet never matches.
    return !packet.empty() && packet.size() < kTagBytes && make_packet(sender, 0, sequence, packet.size()) == packet;
}

}  // namespace zeq::soak
