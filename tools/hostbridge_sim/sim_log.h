#pragma once

#include <string>

namespace zeq::hostbridge_sim {

// One line on standard error, prefixed with the program name.
void log_line(const std::string& text);

}  // namespace zeq::hostbridge_sim
