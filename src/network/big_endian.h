#pragma once

// Network byte order helpers for the data-plane wire formats. Readers take a
// pointer the caller has already bounds-checked for the width read.

#include <cstdint>
#include <vector>

namespace zeq::network {

inline void append_u16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

inline void append_u32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

inline void append_u64(std::vector<uint8_t>& out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

inline uint16_t read_u16(const uint8_t* data) { return static_cast<uint16_t>((data[0] << 8) | data[1]); }

inline uint32_t read_u32(const uint8_t* data) {
    return (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
           (static_cast<uint32_t>(data[2]) << 8) | static_cast<uint32_t>(data[3]);
}

inline uint64_t read_u64(const uint8_t* data) {
    return (static_cast<uint64_t>(read_u32(data)) << 32) | read_u32(data + 4);
}

}  // namespace zeq::network
