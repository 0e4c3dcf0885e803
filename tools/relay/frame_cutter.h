#pragma once

// Cuts length-prefixed frames (4-byte big-endian length, then that many
// bytes) out of what a TCP connection has delivered so far.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zeq::relay {

inline constexpr size_t kFrameHeaderBytes = 4;

enum class FrameCut {
    frame,       // a whole frame: its payload is at `payload_offset`, `payload_size` bytes
    need_more,   // the next frame has not fully arrived
    bad_length,  // a length of 0 or above the limit: the peer breaks the protocol
};

// Looks at `buffer` from `offset` on. A bad length is reported as soon as
// the four length bytes are there, before any of the body is awaited.
FrameCut cut_frame(const uint8_t* data, size_t size, size_t offset, uint32_t limit, size_t& payload_offset,
                   size_t& payload_size);
inline FrameCut cut_frame(const std::vector<uint8_t>& buffer, size_t offset, uint32_t limit, size_t& payload_offset,
                          size_t& payload_size) {
    return cut_frame(buffer.data(), buffer.size(), offset, limit, payload_offset, payload_size);
}

// The 4 length bytes in front of a payload of `size` bytes.
void write_frame_header(uint8_t* out, size_t size);
// A frame around `size` bytes of payload.
void append_frame(std::vector<uint8_t>& out, const uint8_t* payload, size_t size);

}  // namespace zeq::relay
