#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "desktop/sdk_error.h"

namespace zeq::desktop {

// A desktop pipe frame: 4-byte little-endian payload length N, then N bytes.
inline constexpr size_t kDesktopFrameHeaderBytes = 4;

// Writes the low 32 bits of `payload_size` little-endian into `header`.
void encode_desktop_frame_header(size_t payload_size, uint8_t header[kDesktopFrameHeaderBytes]);

// The whole frame (header + payload) as one buffer, ready for one write.
std::vector<uint8_t> encode_desktop_frame(const std::vector<uint8_t>& payload);

// Decodes a received header. A length of 0 or above 16 MiB fills `error`
// ("Desktop session frame length is invalid") and returns false.
bool decode_desktop_frame_header(const uint8_t header[kDesktopFrameHeaderBytes], uint32_t& length, SdkError& error);

}  // namespace zeq::desktop
