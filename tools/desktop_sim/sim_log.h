#pragma once

#include <string>

namespace zeq::desktop_sim {

// One line per notable event on stderr, prefixed with the program name.
// Thread-safe. Callers never pass tokens, JSON payloads or other secrets.
void sim_log(const std::string& line);

// A short, printable rendering of text that came from a client, for the log.
std::string printable(const std::string& text);

// Turns the log off (unit tests drive the logic without the noise).
void set_sim_log_enabled(bool enabled);

}  // namespace zeq::desktop_sim
