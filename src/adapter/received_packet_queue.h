#pragma once

// The packets a multiplayer peer has received and the engine has not yet
// taken. The engine drains the queue after every poll, so it only fills up
// when one poll brings in more than it can hold or the game stops polling;
// the bound keeps that from growing without limit.
//
// When a packet would not fit, the oldest unreliable packets (modes 0 and 1,
// which the sender already accepts may be lost) make room first. A reliable
// packet is never pushed out by another one: when only reliable packets are
// left and the new one still does not fit, the new packet is refused and
// push() says so, so the owner can warn that reliable data was lost.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace zeq::adapter {

struct ReceivedPacket {
    std::vector<uint8_t> bytes;
    int32_t sender = 0;
    int32_t transfer_mode = 0;
};

struct PacketQueueLimits {
    size_t max_packets = 4096;
    size_t max_bytes = size_t{64} * 1024 * 1024;
};

enum class PushOutcome {
    queued,             // queued; nothing was lost
    queued_after_drop,  // queued once older unreliable packets were dropped
    refused,            // not queued (see dropped_reliable / dropped_unreliable)
};

class ReceivedPacketQueue {
public:
    explicit ReceivedPacketQueue(PacketQueueLimits limits = {}) : limits_(limits) {}

    PushOutcome push(ReceivedPacket packet);
    // Moves the oldest packet into `out`; false when the queue is empty.
    bool pop(ReceivedPacket& out);
    void clear();
    // Drops every packet from `sender` (not counted as lost to the bound).
    void erase_from(int32_t sender);

    size_t size() const { return packets_.size(); }
    size_t bytes() const { return bytes_; }
    bool empty() const { return packets_.empty(); }
    // The oldest packet; only valid when not empty.
    const ReceivedPacket& front() const { return packets_.front(); }

    const PacketQueueLimits& limits() const { return limits_; }

    // Packets lost to the bound since the queue was made.
    uint64_t dropped_unreliable() const { return dropped_unreliable_; }
    uint64_t dropped_reliable() const { return dropped_reliable_; }

private:
    bool fits(size_t size) const;
    bool fits_without_unreliable(size_t size) const;
    // Drops the oldest unreliable packet; false when there is none.
    bool drop_oldest_unreliable();

    PacketQueueLimits limits_;
    std::deque<ReceivedPacket> packets_;
    size_t bytes_ = 0;
    size_t unreliable_count_ = 0;
    size_t unreliable_bytes_ = 0;
    uint64_t dropped_unreliable_ = 0;
    uint64_t dropped_reliable_ = 0;
};

// Transfer mode 2 is the only reliable one.
inline bool is_reliable_mode(int32_t transfer_mode) { return transfer_mode == 2; }

}  // namespace zeq::adapter
