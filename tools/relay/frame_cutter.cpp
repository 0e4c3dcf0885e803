#include "relay/frame_cutter.h"

#include "network/big_endian.h"

namespace zeq::relay {

FrameCut cut_frame(const std::vector<uint8_t>& buffer, size_t offset, uint32_t limit,
                   size_t& payload_offset, size_t& payload_size) {
    payload_offset = 0;
    payload_size = 0;
    if (offset > buffer.size() || buffer.size() - offset < kFrameHeaderBytes) {
        return FrameCut::need_more;
    }
    const uint32_t length = zeq::network::read_u32(buffer.data() + offset);
    if (length == 0 || length > limit) {
        return FrameCut::bad_length;
    }
    if (buffer.size() - offset - kFrameHeaderBytes < length) {
        return FrameCut::need_more;
    }
    payload_offset = offset + kFrameHeaderBytes;
    payload_size = length;
    return FrameCut::frame;
}

void append_frame(std::vector<uint8_t>& out, const uint8_t* payload, size_t size) {
    zeq::network::append_u32(out, static_cast<uint32_t>(size));
    out.insert(out.end(), payload, payload + size);
}

}  // namespace zeq::relay
