/*
 * Builds a random identifier: 16 random bytes get the UUID version and variant bits, then are
 * spelled as 32 lowercase hex digits.
 */
#include "desktop/identifier.h"

#include "platform/random_bytes.h"

namespace zeq::desktop {

std::string generate_identifier() {
    uint8_t bytes[16];
    platform::fill_random_bytes(bytes, sizeof(bytes));
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

    static const char kHex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        // Byte i fills positions 2i and 2i+1, high nibble first, so 0x4F becomes "4f".
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace zeq::desktop
