#pragma once

#include <windows.h>

#include <string>

namespace zeq::desktop {

// A string value from the 64-bit view of the registry. `value_name` null reads
// the key's default value. REG_EXPAND_SZ values come back expanded. Anything
// missing, unreadable or of another type gives the empty string.
std::wstring read_registry_string(HKEY root, const wchar_t* subkey, const wchar_t* value_name);

}  // namespace zeq::desktop
