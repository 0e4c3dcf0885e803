/*
 * Reads a string value from the registry: one query for the type and byte size, a second into a
 * buffer of that size, then REG_EXPAND_SZ values are expanded. Trailing NULs are trimmed after
 * each step, because the stored and reported lengths may include terminators.
 */
#include "desktop/windows_registry.h"

#include <algorithm>

namespace zeq::desktop {
namespace {

void drop_trailing_zeros(std::wstring& text) {
    while (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
}

// Environment references expanded; the text as it stands when that fails.
std::wstring expand_environment(const std::wstring& text) {
    // The first call gives the needed size in characters, terminator included. A failure or a
    // result that grew between the calls leaves the text unexpanded.
    const DWORD size = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (size == 0) {
        return text;
    }
    std::wstring expanded(size, L'\0');
    const DWORD written = ExpandEnvironmentStringsW(text.c_str(), &expanded[0], size);
    if (written == 0 || written > size) {
        return text;
    }
    expanded.resize(written);
    drop_trailing_zeros(expanded);
    return expanded;
}

// Made only after RegOpenKeyExW succeeds, so it always closes a key that really opened.
class ScopedKey {
public:
    explicit ScopedKey(HKEY key) : key_(key) {}
    ~ScopedKey() { RegCloseKey(key_); }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;

private:
    HKEY key_;
};

}  // namespace

std::wstring read_registry_string(HKEY root, const wchar_t* subkey, const wchar_t* value_name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subkey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return std::wstring();
    }
    const ScopedKey close_key(key);

    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, value_name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size <= 1) {
        return std::wstring();
    }
    // Whole UTF-16 units only: an odd byte count never reaches past the buffer.
    std::wstring value(size / 2, L'\0');
    DWORD buffer_bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(&value[0]), &buffer_bytes) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::wstring();
    }
    // Keeps only what the second query wrote; for example, 8 bytes into a 6-unit buffer keeps 4
    // units before the zeros are trimmed.
    value.resize(std::min<size_t>(value.size(), buffer_bytes / sizeof(wchar_t)));
    drop_trailing_zeros(value);
    if (type == REG_EXPAND_SZ && !value.empty()) {
        value = expand_environment(value);
    }
    return value;
}

}  // namespace zeq::desktop
