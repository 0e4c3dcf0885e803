/*
 * Reads and writes the relay's 4-byte big-endian length prefix. cut_frame checks for a whole frame
 * at an offset, and the writers put the prefix in front of a payload.
 */
#include "relay/frame_cutter.h"

#include "network/big_endian.h"

namespace zeq::relay {

FrameCut cut_frame(const uint8_t* data, size_t size, size_t offset, uint32_t limit, size_t& payload_offset,
                   size_t& payload_size) {
    payload_offset = 0;
    payload_size = 0;
    // offset > size guards the subtraction; fewer than four bytes left means wait.
    if (offset > size || size - offset < kFrameHeaderBytes) {
        return FrameCut::need_more;
    }
    const uint32_t length = zeq::network::read_u32(data + offset);
    if (length == 0 || length > limit) {
        return FrameCut::bad_length;
    }
    // Compares against what is left so that offset plus length cannot overflow. For example, size
    // 10, offset 2, length 5: 10-2-4 = 4 < 5, so need_more.
    if (size - offset - kFrameHeaderBytes < length) {
        return FrameCut::need_more;
    }
    payload_offset = offset + kFrameHeaderBytes;
    payload_size = length;
    return FrameCut::frame;
}

// The same big-endian order that read_u32 reads; the size is cut to 32 bits.
void write_frame_header(uint8_t* out, size_t size) {
    const uint32_t length = static_cast<uint32_t>(size);
    out[0] = static_cast<uint8_t>(length >> 24);
    out[1] = static_cast<uint8_t>(length >> 16);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
}

void append_frame(std::vector<uint8_t>& out, const uint8_t* payload, size_t size) {
    zeq::network::append_u32(out, static_cast<uint32_t>(size));
    out.insert(out.end(), payload, payload + size);
}

}  // namespace zeq::relay
