#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "desktop/identifier.h"

namespace zeq::desktop {

void fill_random_bytes(uint8_t* out, size_t size) {
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The kernel's random source is gone: nothing sensible is left to do.
            std::abort();
        }
        filled += static_cast<size_t>(got);
    }
}

}  // namespace zeq::desktop
