#include "relay/relay_log.h"

#include <cstdio>

namespace zeq::relay {

void relay_log(const std::string& line) {
    const std::string text = "zeq-relay: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            c = '?';
        }
    }
    return out;
}

std::string player_text(const std::string& room_id, const std::string& player_id, uint8_t slot) {
    return "room=" + printable(room_id) + " player=" + printable(player_id) +
           " slot=" + std::to_string(slot);
}

}  // namespace zeq::relay
