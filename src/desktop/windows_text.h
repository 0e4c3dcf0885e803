#pragma once

#include <cstdint>
#include <string>

namespace zeq::desktop {

// UTF-8 -> UTF-16. Empty input gives empty output; input that is not valid
// UTF-8 is refused as a whole and also gives the empty string.
std::wstring utf8_to_wide(const std::string& text);

// UTF-16 -> UTF-8. Empty input, and input that is not valid UTF-16 (a lone
// surrogate), give the empty string.
std::string wide_to_utf8(const std::wstring& text);

// The system's own text for a Win32 error code (language 0), trailing CR/LF
// removed, in UTF-8. Empty when the system has no text for the code.
std::string windows_system_message(uint32_t code);

// The value of an environment variable of this process. Unset, empty and
// unreadable variables all give the empty string.
std::wstring read_environment_variable(const wchar_t* name);

}  // namespace zeq::desktop
