#pragma once

#include <cstdint>
#include <string>

#include "platform/windows_wide_text.h"

namespace zeq::desktop {

// The conversions are the platform's.
using platform::utf8_to_wide;
using platform::wide_to_utf8;

// The system's own text for a Win32 error code (language 0), trailing CR/LF
// removed, in UTF-8. Empty when the system has no text for the code.
std::string windows_system_message(uint32_t code);

// The value of an environment variable of this process. Unset, empty and
// unreadable variables all give the empty string.
std::wstring read_environment_variable(const wchar_t* name);

}  // namespace zeq::desktop
