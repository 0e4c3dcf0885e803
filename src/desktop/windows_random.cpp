#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "desktop/identifier.h"

namespace zeq::desktop {

void fill_random_bytes(uint8_t* out, size_t size) {
    NTSTATUS status = BCryptGenRandom(nullptr, out, static_cast<ULONG>(size),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
        // The system random source is gone: nothing sensible is left to do.
        std::abort();
    }
}

}  // namespace zeq::desktop
