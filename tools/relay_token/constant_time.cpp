#include "relay_token/hmac_sha256.h"

namespace zeq::relay {

bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t size) {
    // Every byte is looked at whatever the earlier ones held; the volatile
    // accumulator keeps the compiler from ending the loop early.
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < size; ++i) {
        difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

}  // namespace zeq::relay
