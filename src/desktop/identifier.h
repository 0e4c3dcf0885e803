#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zeq::desktop {

// 32 lowercase hex digits of a random version-4 UUID without separators.
std::string generate_identifier();

}  // namespace zeq::desktop
