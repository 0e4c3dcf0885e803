/*
 * Converts text between UTF-8 and UTF-16 with the usual two-call pattern of the system conversion
 * functions. The first call passes a null buffer to learn how many units the result needs, and the
 * second converts into a string of exactly that size. Each function returns an empty string when
 * the input is empty, when it is longer than INT_MAX, when the size query fails, or when the
 * second call writes a different count.
 */
#include "platform/windows_wide_text.h"

#include <windows.h>

#include <climits>

namespace zeq::platform {

std::wstring utf8_to_wide(const std::string& text) {
    // The length limit exists because the conversion functions take an int length. Passing the
    // exact size rather than -1 means no terminator is counted or written, so the result carries
    // no trailing NUL.
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
        return std::wstring();
    }
    const int size = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (units <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(units), L'\0');
    // The string was sized to units, so &wide[0] is a writable buffer of that length. A differing
    // count means the result does not match the size query, and the partial result is dropped.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, &wide[0], units) != units) {
        return std::wstring();
    }
    return wide;
}

std::wstring utf8_to_wide_lenient(const std::string& text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
        return std::wstring();
    }
    // Without MB_ERR_INVALID_CHARS the system puts U+FFFD where the input is invalid.
    const int size = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (units <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), size, &wide[0], units) != units) {
        return std::wstring();
    }
    return wide;
}

std::string wide_to_utf8(const std::wstring& text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
        return std::string();
    }
    const int units = static_cast<int>(text.size());
    // With CP_UTF8 the default-char arguments must be null, which is why both are nullptr in each
    // call.
    const int bytes =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return std::string();
    }
    std::string narrow(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units, &narrow[0], bytes, nullptr, nullptr) !=
        bytes) {
        return std::string();
    }
    return narrow;
}

}  // namespace zeq::platform
