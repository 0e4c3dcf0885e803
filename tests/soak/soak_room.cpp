/*
 * Counts regroups by epoch, and counts members who have left in the current epoch, all under one
 * mutex. request() starts a new epoch, and leaves reported for an older epoch are ignored.
 */
#include "soak_room.h"

namespace zeq::soak {

void RoomRegroup::request() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++epoch_;
    left_ = 0;
}

uint64_t RoomRegroup::epoch() {
    std::lock_guard<std::mutex> lock(mutex_);
    return epoch_;
}

void RoomRegroup::left(uint64_t epoch) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (epoch == epoch_) {
        ++left_;
    }
}

bool RoomRegroup::everyone_left(uint64_t epoch) {
    std::lock_guard<std::mutex> lock(mutex_);
    return epoch != epoch_ || left_ >= members_;
}

uint64_t RoomRegroup::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return epoch_;
}

}  // namespace zeq::soak
