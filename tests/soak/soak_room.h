#pragma once

// A room-wide leave and rejoin. Single leaves wear a room down: a player
// that rejoins is not made known to those who stayed (the peer set of a
// connection is fixed when it completes, only departures are reported), and
// a host that rejoins starts a new session nonce that only later joiners
// learn. A regroup brings the room back to full strength: every member
// leaves, and only once all of them have left do they come back, each after
// a short random pause.

#include <cstdint>
#include <mutex>

namespace zeq::soak {

class RoomRegroup {
public:
    explicit RoomRegroup(int members) : members_(members) {}

    // Main thread: starts a new regroup.
    void request();
    // Members: the latest regroup, 0 before the first.
    uint64_t epoch();
    // A member has left for regroup `epoch`.
    void left(uint64_t epoch);
    // Every member has left for `epoch` (or a newer regroup started).
    bool everyone_left(uint64_t epoch);
    uint64_t count();

private:
    std::mutex mutex_;
    const int members_;
    uint64_t epoch_ = 0;
    int left_ = 0;
};

}  // namespace zeq::soak
