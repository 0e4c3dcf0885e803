#include "desktop/windows_text.h"

#include <windows.h>

namespace zeq::desktop {

std::string windows_system_message(uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (length > 0 && buffer != nullptr) {
        text.assign(buffer, length);
    }
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) {
        text.pop_back();
    }
    return wide_to_utf8(text);
}

std::wstring read_environment_variable(const wchar_t* name) {
    // The first call reports the size including the terminating zero; 0 is
    // "unset" and also "set to nothing".
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        return std::wstring();
    }
    std::wstring value(size, L'\0');
    const DWORD written = GetEnvironmentVariableW(name, &value[0], size);
    // A value that changed size between the two calls is not trusted.
    if (written == 0 || written >= size) {
        return std::wstring();
    }
    value.resize(written);
    return value;
}

}  // namespace zeq::desktop
