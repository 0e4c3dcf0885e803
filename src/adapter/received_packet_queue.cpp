/*
 * Bounds the received packets by both count and bytes. push refuses a packet at once when it would
 * not fit even with every unreliable packet gone. Otherwise it drops the oldest unreliable packets
 * one by one until the new packet fits. bytes_, unreliable_count_ and unreliable_bytes_ are
 * running totals that every mutating method keeps in step with packets_, so the fit checks never
 * walk the deque.
 */
#include "adapter/received_packet_queue.h"

#include <utility>

namespace zeq::adapter {

bool ReceivedPacketQueue::fits(size_t size) const {
    // size <= max_bytes is tested before max_bytes - size so the subtraction cannot wrap; e.g. max
    // 100, bytes_ 60, size 50 gives 60 <= 50, no fit.
    return packets_.size() < limits_.max_packets && size <= limits_.max_bytes && bytes_ <= limits_.max_bytes - size;
}

bool ReceivedPacketQueue::fits_without_unreliable(size_t size) const {
    // The same test on what would remain after removing every unreliable packet; the unreliable
    // totals are parts of the overall totals, so the subtractions cannot go below zero.
    return packets_.size() - unreliable_count_ < limits_.max_packets && size <= limits_.max_bytes &&
           bytes_ - unreliable_bytes_ <= limits_.max_bytes - size;
}

bool ReceivedPacketQueue::drop_oldest_unreliable() {
    if (unreliable_count_ == 0) {
        return false;
    }
    // The scan starts at the front, so reliable packets ahead of the oldest unreliable one are
    // skipped and kept.
    for (auto it = packets_.begin(); it != packets_.end(); ++it) {
        if (!is_reliable_mode(it->transfer_mode)) {
            bytes_ -= it->bytes.size();
            unreliable_bytes_ -= it->bytes.size();
            packets_.erase(it);
            --unreliable_count_;
            ++dropped_unreliable_;
            return true;
        }
    }
    return false;
}

PushOutcome ReceivedPacketQueue::push(ReceivedPacket packet) {
    const bool reliable = is_reliable_mode(packet.transfer_mode);
    const size_t size = packet.bytes.size();
    // Nothing is dropped for a packet that would not fit even with every
    // unreliable packet gone.
    if (!fits_without_unreliable(size)) {
        // A refused packet counts as lost under its own class, reliable or not.
        ++(reliable ? dropped_reliable_ : dropped_unreliable_);
        return PushOutcome::refused;
    }
    bool dropped = false;
    // The check above guarantees that removing all unreliable packets is enough, so this loop
    // always ends with the packet fitting; e.g. max_packets 3 holding [reliable, unreliable,
    // unreliable] and a new unreliable packet: one drop gives 2 < 3.
    while (!fits(size) && drop_oldest_unreliable()) {
        dropped = true;
    }
    bytes_ += size;
    if (!reliable) {
        ++unreliable_count_;
        unreliable_bytes_ += size;
    }
    packets_.push_back(std::move(packet));
    return dropped ? PushOutcome::queued_after_drop : PushOutcome::queued;
}

bool ReceivedPacketQueue::pop(ReceivedPacket& out) {
    if (packets_.empty()) {
        return false;
    }
    // The size is read from `out` after the move, which now holds the moved bytes.
    out = std::move(packets_.front());
    packets_.pop_front();
    bytes_ -= out.bytes.size();
    if (!is_reliable_mode(out.transfer_mode)) {
        --unreliable_count_;
        unreliable_bytes_ -= out.bytes.size();
    }
    return true;
}

void ReceivedPacketQueue::erase_from(int32_t sender) {
    for (auto it = packets_.begin(); it != packets_.end();) {
        if (it->sender != sender) {
            ++it;
            continue;
        }
        bytes_ -= it->bytes.size();
        if (!is_reliable_mode(it->transfer_mode)) {
            --unreliable_count_;
            unreliable_bytes_ -= it->bytes.size();
        }
        it = packets_.erase(it);
    }
}

// The dropped counters are left alone, so they keep covering the queue's whole life.
void ReceivedPacketQueue::clear() {
    packets_.clear();
    bytes_ = 0;
    unreliable_count_ = 0;
    unreliable_bytes_ = 0;
}

}  // namespace zeq::adapter
