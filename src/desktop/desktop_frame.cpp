/*
 * Builds and reads the pipe's length-prefixed frames, writing the 4-byte length byte by byte so
 * the header does not depend on host byte order. The encoders accept any size, and the decoder
 * applies the same 16 MiB limit as the codec.
 */
#include "desktop/desktop_frame.h"

#include <algorithm>

#include "desktop/desktop_codec.h"

namespace zeq::desktop {

void encode_desktop_frame_header(size_t payload_size, uint8_t header[kDesktopFrameHeaderBytes]) {
    const uint32_t length = static_cast<uint32_t>(payload_size);
    // 300 bytes (0x12C) gives the header bytes 2C 01 00 00.
    header[0] = static_cast<uint8_t>(length);
    header[1] = static_cast<uint8_t>(length >> 8);
    header[2] = static_cast<uint8_t>(length >> 16);
    header[3] = static_cast<uint8_t>(length >> 24);
}

std::vector<uint8_t> encode_desktop_frame(const std::vector<uint8_t>& payload) {
    // Allocating header and payload together lets the transport send the frame with one write.
    std::vector<uint8_t> frame(kDesktopFrameHeaderBytes + payload.size());
    encode_desktop_frame_header(payload.size(), frame.data());
    std::copy(payload.begin(), payload.end(), frame.begin() + kDesktopFrameHeaderBytes);
    return frame;
}

bool decode_desktop_frame_header(const uint8_t header[kDesktopFrameHeaderBytes], uint32_t& length, SdkError& error) {
    length = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
             (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
    // The same header 2C 01 00 00 decodes back to 300; a header of 00 00 00 00 fails here.
    if (length == 0 || length > kDesktopMaxPayloadBytes) {
        error = make_sdk_error(error_codes::kInvalidProtobufPayload, "Desktop session frame length is invalid",
                               error_categories::kValidation);
        return false;
    }
    return true;
}

}  // namespace zeq::desktop
