#pragma once

// One line per notable event on standard error, each starting "zeq-relay: ".
// Callers pass room and player ids from verified tokens and peer addresses;
// tokens and the secret never reach a log line.

#include <cstdint>
#include <string>

namespace zeq::relay {

void relay_log(const std::string& line);

// A line about something a peer can make happen as often as it likes, such
// as a rejected datagram: at most 10 lines a second for each `reason` (a
// fixed text, not one that carries peer data). The lines beyond are counted,
// and one "suppressed" line tells how many once that second is over.
void relay_log_limited(const std::string& reason, const std::string& line);

// Writes the "suppressed" lines of every second that has ended; the server
// calls it as it goes, so that a count is not held back until the same
// reason comes up again.
void relay_log_flush_suppressed();

// `text` with every byte outside printable ASCII replaced by '?', so that no
// id can forge or break up a log line.
std::string printable(const std::string& text);

// "room=R player=P slot=S" for a log line.
std::string player_text(const std::string& room_id, const std::string& player_id, uint8_t slot);

}  // namespace zeq::relay
