#include <cstdlib>

#include "platform/random_bytes.h"

namespace zeq::platform {

void fill_random_bytes(uint8_t* out, size_t size) {
    if (!try_fill_random_bytes(out, size)) {
        // The system's random source is gone: nothing sensible is left to do.
        std::abort();
    }
}

uint32_t random_u32() {
    uint8_t bytes[4];
    fill_random_bytes(bytes, sizeof bytes);
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

}  // namespace zeq::platform
