/*
 * Fills a caller's buffer from the system-preferred random generator via BCryptGenRandom,
 * reporting success when the returned status is non-negative.
 */
#include <windows.h>
#include <bcrypt.h>

#include "platform/random_bytes.h"

namespace zeq::platform {

bool try_fill_random_bytes(uint8_t* out, size_t size) {
    return BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

}  // namespace zeq::platform
