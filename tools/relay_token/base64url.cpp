/*
 * Encodes and decodes base64url without padding. Decoding refuses any character outside the
 * 64-character alphabet, including '=', refuses a length that leaves one lone character, and
 * refuses nonzero leftover bits, so each byte string has exactly one accepted text.
 */
#include "relay_token/base64url.h"

namespace zeq::relay {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of a character, or -1 outside the alphabet.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::string base64url_encode(const uint8_t* data, size_t size) {
    std::string out;
    // Example: 5 bytes reserve (20 + 2) / 3 = 7 characters, which is 4 for the full group plus 3
    // for the two bytes left over.
    out.reserve((size * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(kAlphabet[(group >> 6) & 63]);
        out.push_back(kAlphabet[group & 63]);
    }
    const size_t rest = size - i;
    // One leftover byte needs 2 characters (12 bits for its 8), and two bytes need 3 characters
    // (18 bits for 16); no '=' is ever written.
    if (rest == 1) {
        const uint32_t group = uint32_t{data[i]} << 16;
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
    } else if (rest == 2) {
        const uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(kAlphabet[(group >> 6) & 63]);
    }
    return out;
}

bool base64url_decode(const char* text, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    if (size % 4 == 1) {
        return false;  // one character holds only 6 bits: no byte ends there
    }
    out.reserve(size * 3 / 4);
    uint32_t bits = 0;
    int bit_count = 0;
    for (size_t i = 0; i < size; ++i) {
        const int value = value_of(text[i]);
        if (value < 0) {
            // The output is cleared on every failure, so callers never see a partly decoded
            // result.
            out.clear();
            return false;
        }
        bits = (bits << 6) | static_cast<uint32_t>(value);
        bit_count += 6;
        // Each character adds 6 bits, so at most one byte is complete per character, and `bits`
        // never holds more than 13 bits.
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> bit_count));
            // Only the bits not yet written are kept. Example: "QQ" collects 12 bits, writes 0x41
            // and leaves 0000, so it is accepted, while "QR" leaves 0001 and is refused.
            bits &= (1u << bit_count) - 1;
        }
    }
    // The bits left over pad the last byte and must be zero: otherwise two
    // texts would decode to the same bytes.
    if (bits != 0) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace zeq::relay
