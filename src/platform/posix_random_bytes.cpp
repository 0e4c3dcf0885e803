/*
 * Fills the buffer from getrandom, calling again after a short or interrupted call until every
 * byte is written; any other failure returns false with the buffer partly filled.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/random_bytes.h"

namespace zeq::platform {

bool try_fill_random_bytes(uint8_t* out, size_t size) {
    size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::getrandom(out + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace zeq::platform
