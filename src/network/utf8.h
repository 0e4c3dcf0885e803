#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zeq::network {

// Decodes the code point that starts at `at` in strict UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF) and moves `at` past it.
// False on a malformed or cut-off sequence; `at` is then unspecified.
inline bool next_utf8_code_point(const std::string& text, size_t& at, uint32_t& code) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t extra = 0;
    if (lead < 0x80) {
        code = lead;
        ++at;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        code = lead & 0x07u;
    } else {
        return false;
    }
    if (text.size() - at - 1 < extra) {
        return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return false;
        }
        code = (code << 6) | (next & 0x3Fu);
    }
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return false;
    }
    at += extra + 1;
    return true;
}

inline bool is_valid_utf8(const std::string& text) {
    size_t at = 0;
    uint32_t code = 0;
    while (at < text.size()) {
        if (!next_utf8_code_point(text, at, code)) {
            return false;
        }
    }
    return true;
}

}  // namespace zeq::network
