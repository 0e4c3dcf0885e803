#pragma once

// Text between UTF-8 (ours) and the UTF-16 that the system's wide calls take.

#include <string>

namespace zeq::platform {

// UTF-8 -> UTF-16. Empty input gives empty output; input that is not valid
// UTF-8 is refused as a whole and also gives the empty string.
std::wstring utf8_to_wide(const std::string& text);

// UTF-8 -> UTF-16, replacing what is not valid UTF-8 (a stray byte, a cut or
// overlong sequence, an encoded surrogate) by U+FFFD instead of refusing the
// whole text. A replacement is never an ASCII character, so no '.', '\' or
// '/' can come out of bytes that did not spell it.
std::wstring utf8_to_wide_lenient(const std::string& text);

// UTF-16 -> UTF-8. Empty input, and input that is not valid UTF-16 (a lone
// surrogate), give the empty string.
std::string wide_to_utf8(const std::wstring& text);

}  // namespace zeq::platform
