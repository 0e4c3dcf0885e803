#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zeq::desktop {

// Fills `size` bytes from the operating system's random source
// (BCryptGenRandom on Windows, getrandom on POSIX). Never deterministic.
void fill_random_bytes(uint8_t* out, size_t size);

// 32 lowercase hex digits of a random version-4 UUID without separators.
std::string generate_identifier();

}  // namespace zeq::desktop
