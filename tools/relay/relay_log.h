#pragma once

// One line per notable event on standard error, each starting "zeq-relay: ".
// Callers pass room and player ids from verified tokens and peer addresses;
// tokens and the secret never reach a log line.

#include <cstdint>
#include <string>

namespace zeq::relay {

void relay_log(const std::string& line);

// `text` with every byte outside printable ASCII replaced by '?', so that no
// id can forge or break up a log line.
std::string printable(const std::string& text);

// "room=R player=P slot=S" for a log line.
std::string player_text(const std::string& room_id, const std::string& player_id, uint8_t slot);

}  // namespace zeq::relay
