/*
 * Puts fragmented reliable peer packets back together, one entry per (sender slot, message id).
 * add_fragment opens an entry on its first fragment if the entry count and byte budget allow. It
 * checks each fragment against what the first declared, appends in-order fragments straight onto
 * the growing packet and parks early ones until the gap closes. expire ages out stale entries, and
 * erase keeps the byte total in step with every removal.
 */
#include "network/peer_packet_reassembly.h"

#include "network/large_buffer.h"

namespace zeq::network {

bool PeerPacketReassembly::add_fragment(int32_t sender_slot, const PeerPacketHeader& header, const uint8_t* payload,
                                        size_t size, int64_t now, std::vector<uint8_t>& packet) {
    const Key key{sender_slot, header.message_id};
    auto entry = partial_.find(key);
    if (entry == partial_.end()) {
        // Comparing against the limit minus bytes_ avoids overflowing a sum. With 30 MiB already
        // declared, a 4 MiB message is refused because 4 MiB exceeds the 2 MiB left.
        if (partial_.size() >= kMaxPartialMessages || header.total_length > kMaxReassemblyBytes - bytes_) {
            ++dropped_;
            return false;
        }
        PartialMessage fresh;
        fresh.total_length = header.total_length;
        fresh.fragment_count = header.fragment_count;
        fresh.arrived.resize(header.fragment_count);
        fresh.first_seen = now;
        entry = partial_.emplace(key, std::move(fresh)).first;
        // The full declared length is charged up front, before any payload arrives, so bytes_ caps
        // what senders can make us hold.
        bytes_ += header.total_length;
    }

    PartialMessage& message = entry->second;
    if (message.fragment_count != header.fragment_count || message.total_length != header.total_length ||
        header.fragment_index >= message.arrived.size() || message.arrived[header.fragment_index] ||
        static_cast<uint64_t>(message.received_bytes) + size > message.total_length) {
        // A sender that contradicts itself or repeats a piece cannot be
        // trusted to finish this message.
        erase(entry);
        ++dropped_;
        return false;
    }

    message.arrived[header.fragment_index] = true;
    message.received_bytes += static_cast<uint32_t>(size);
    ++message.received_fragments;
    // Fragments arriving as 0, 2, 1: 0 is joined, 2 waits in early[2], then 1 is joined and the
    // loop pulls 2 in, leaving joined_fragments at 3.
    if (header.fragment_index == message.joined_fragments) {
        if (message.joined.empty()) {
            // The declared total is already counted against the limit. A
            // large packet fills fresh memory that the game then owns: large
            // pages make its first touch cheap.
            message.joined.reserve(message.total_length);
            hint_large_buffer(message.joined.data(), message.joined.capacity());
        }
        message.joined.insert(message.joined.end(), payload, payload + size);
        ++message.joined_fragments;
        // Fragments that came early and now follow on.
        while (message.joined_fragments < message.early.size() && message.arrived[message.joined_fragments]) {
            std::vector<uint8_t>& next = message.early[message.joined_fragments];
            message.joined.insert(message.joined.end(), next.begin(), next.end());
            // Swapping with an empty vector releases the parked fragment's memory, which clear()
            // would keep.
            std::vector<uint8_t>().swap(next);
            ++message.joined_fragments;
        }
    } else {
        if (message.early.empty()) {
            message.early.resize(message.fragment_count);
        }
        message.early[header.fragment_index].assign(payload, payload + size);
    }
    if (message.received_fragments < message.fragment_count) {
        return false;
    }

    // Every fragment having arrived is not enough: the message counts only if all were joined and
    // their bytes add up exactly to the declared length.
    const bool whole =
        message.joined_fragments == message.fragment_count && message.joined.size() == message.total_length;
    std::vector<uint8_t> joined = std::move(message.joined);
    erase(entry);
    if (!whole) {
        ++dropped_;
        return false;
    }
    packet = std::move(joined);
    return true;
}

void PeerPacketReassembly::expire(int64_t now) {
    for (auto entry = partial_.begin(); entry != partial_.end();) {
        if (now - entry->second.first_seen > kPartialMessageLifetimeNs) {
            entry = erase(entry);
            ++dropped_;
        } else {
            ++entry;
        }
    }
}

void PeerPacketReassembly::clear() {
    partial_.clear();
    bytes_ = 0;
}

const PartialMessage* PeerPacketReassembly::find(int32_t sender_slot, uint32_t message_id) const {
    auto entry = partial_.find(Key{sender_slot, message_id});
    return entry == partial_.end() ? nullptr : &entry->second;
}

PeerPacketReassembly::Entries::iterator PeerPacketReassembly::erase(Entries::iterator entry) {
    const uint64_t total = entry->second.total_length;
    // Clamped at zero so a total larger than the running sum cannot wrap it.
    bytes_ = total > bytes_ ? 0 : bytes_ - total;
    return partial_.erase(entry);
}

}  // namespace zeq::network
