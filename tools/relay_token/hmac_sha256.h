#pragma once

// HMAC-SHA256 from the platform's crypto library (posix_hmac.cpp with
// OpenSSL, windows_hmac.cpp with CNG), and a comparison whose time does not
// depend on where two digests differ.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zeq::relay {

using HmacSha256Digest = std::array<uint8_t, 32>;

// False only when the crypto library fails.
bool hmac_sha256(const uint8_t* key, size_t key_size, const uint8_t* data, size_t size, HmacSha256Digest& out);

bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t size);

}  // namespace zeq::relay
