/*
 * Reads one length-prefixed frame from the simulator's pipe: the header must arrive within the
 * caller's timeout, and the payload then gets a longer deadline.
 */
#include <algorithm>
#include <chrono>

#include "desktop/desktop_frame.h"
#include "desktop/sdk_error.h"
#include "desktop_sim_test_support.h"

namespace zeq::desktop_sim::testing {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

RawClient::Read RawClient::read_frame(std::vector<uint8_t>& payload, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    uint8_t header[zeq::desktop::kDesktopFrameHeaderBytes];
    Read read = read_exact(header, sizeof(header), deadline);
    if (read != Read::frame) {
        return read;
    }
    uint32_t length = 0;
    zeq::desktop::SdkError error;
    if (!zeq::desktop::decode_desktop_frame_header(header, length, error)) {
        return Read::failed;
    }
    payload.resize(length);
    // Once a frame has begun, the rest of it must follow promptly.
    read = read_exact(payload.data(), payload.size(), std::max(deadline, now_ms() + 10000));
    return read == Read::timeout ? Read::failed : read;
}

}  // namespace zeq::desktop_sim::testing
