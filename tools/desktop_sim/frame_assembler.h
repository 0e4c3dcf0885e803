#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "desktop/desktop_frame.h"
#include "desktop/sdk_error.h"

namespace zeq::desktop_sim {

// Cuts a received byte stream into frame payloads. Bytes may arrive in any
// pieces; a frame may span many of them and one piece may hold many frames.
class FrameAssembler {
public:
    // Appends the payload of every frame completed by these bytes to `frames`.
    // False with `error` filled on a frame length of 0 or above 16 MiB; the
    // stream is unusable after that.
    bool feed(const uint8_t* data, size_t size, std::vector<std::vector<uint8_t>>& frames,
              zeq::desktop::SdkError& error);

    // True while part of a frame has arrived.
    bool mid_frame() const { return header_used_ > 0; }

private:
    uint8_t header_[zeq::desktop::kDesktopFrameHeaderBytes] = {};
    size_t header_used_ = 0;
    uint32_t length_ = 0;  // valid once the header is complete
    std::vector<uint8_t> payload_;
};

}  // namespace zeq::desktop_sim
