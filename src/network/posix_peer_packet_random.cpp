/*
 * Supplies 32 random bits from the kernel's getrandom, the default RandomSource of
 * PeerPacketSession, and aborts on any error except EINTR.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "network/peer_packet_session.h"

namespace zeq::network {

uint32_t os_random_u32() {
    uint8_t bytes[4];
    size_t filled = 0;
    while (filled < sizeof(bytes)) {
        // getrandom may return fewer bytes than asked, so the loop resumes at `filled`.
        ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without the kernel's random source nothing sensible is left to do.
            std::abort();
        }
        filled += static_cast<size_t>(got);
    }
    // The first byte becomes the top eight bits.
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

}  // namespace zeq::network
