#pragma once

// UTF-8 names to the UTF-16 the system's wide calls take.

#include <string>

namespace zeq::platform {

// Strict: empty when `text` is empty or not valid UTF-8.
std::wstring widen_utf8(const std::string& text);

}  // namespace zeq::platform
