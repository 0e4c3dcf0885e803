#pragma once

// The operating system's random source (getrandom on POSIX,
// BCryptGenRandom on Windows). Never deterministic.

#include <cstddef>
#include <cstdint>

namespace zeq::platform {

// False when the system could not give them (a server can refuse the one
// request that needed them).
bool try_fill_random_bytes(uint8_t* out, size_t size);

// For a game, where nothing that needs these bytes can go on safely without
// them: a system without a random source ends the process.
void fill_random_bytes(uint8_t* out, size_t size);

// Four bytes of the same source, big-endian.
uint32_t random_u32();

}  // namespace zeq::platform
