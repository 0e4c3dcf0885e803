#pragma once

// base64url without padding (RFC 4648 section 5), strict on input: only the
// URL-safe alphabet, no '=', no length that no encoding produces, and no
// stray bits in the last character, so every byte string has exactly one
// text form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeq::relay {

std::string base64url_encode(const uint8_t* data, size_t size);
bool base64url_decode(const char* text, size_t size, std::vector<uint8_t>& out);

}  // namespace zeq::relay
