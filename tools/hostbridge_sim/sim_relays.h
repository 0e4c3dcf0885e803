#pragma once

// Where the bridge puts its rooms when it has several relays. Relays share
// nothing but the token secret, so any relay can hold any room; a room stays
// on the relay it was placed on for as long as that relay answers.
//
// Placement: the relay with the fewest rooms of this bridge among those that
// answer a check (ties go to the relay named first). A relay that fails the
// check has lost its rooms: they are forgotten, and it gets new rooms again
// as soon as it answers.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zeq::hostbridge_sim {

struct RelayTarget {
    std::string host = "127.0.0.1";
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    // Port of the relay's /readyz; 0: the check is a TCP connect to tcp_port.
    uint16_t ready_port = 0;
};

// "HOST:TCP_PORT:UDP_PORT[:READY_PORT]"; ports 1..65535; the host may not
// hold characters that would break the descriptor's JSON.
bool parse_relay_target(const std::string& text, RelayTarget& target, std::string& error);

class RelayPlacement {
public:
    // Whether a relay takes new rooms now.
    using Check = std::function<bool(const RelayTarget&)>;

    explicit RelayPlacement(Check check) : check_(std::move(check)) {}

    void add(const RelayTarget& target) { relays_.push_back({target, {}}); }
    size_t relay_count() const { return relays_.size(); }

    // The relay of `room_id`: the one it is on while that one answers, else
    // a new placement. False when no relay answers.
    bool place(const std::string& room_id, RelayTarget& out);
    // The room is over (nobody of it is attached any more).
    void release(const std::string& room_id);
    // How many rooms each relay holds, in the order they were added.
    std::vector<size_t> room_counts() const;

private:
    struct Entry {
        RelayTarget target;
        std::vector<std::string> rooms;
    };

    Check check_;
    std::vector<Entry> relays_;
};

// The check the program uses: GET /readyz answered with 200 when the relay
// names its ready port, else a TCP connection accepted; `timeout_ms` bounds
// the answer.
bool relay_takes_rooms(const RelayTarget& target, int timeout_ms);

}  // namespace zeq::hostbridge_sim
