// rand_s draws from the system's RtlGenRandom; it lives in the C runtime,
// so no extra import library is needed.
#define _CRT_RAND_S
#include <stdlib.h>

#include "network/peer_packet_session.h"

namespace zeq::network {

uint32_t os_random_u32() {
    unsigned int value = 0;
    if (rand_s(&value) != 0) {
        // Without the system's random source nothing sensible is left to do.
        abort();
    }
    return value;
}

}  // namespace zeq::network
