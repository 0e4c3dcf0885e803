#include "network/peer_packet_reassembly.h"

namespace zeq::network {

bool PeerPacketReassembly::add_fragment(int32_t sender_slot, const PeerPacketHeader& header,
                                        const uint8_t* payload, size_t size, int64_t now,
                                        std::vector<uint8_t>& packet) {
    const Key key{sender_slot, header.message_id};
    auto entry = partial_.find(key);
    if (entry == partial_.end()) {
        if (partial_.size() >= kMaxPartialMessages ||
            header.total_length > kMaxReassemblyBytes - bytes_) {
            return false;
        }
        PartialMessage fresh;
        fresh.total_length = header.total_length;
        fresh.fragment_count = header.fragment_count;
        fresh.fragments.resize(header.fragment_count);
        fresh.first_seen = now;
        entry = partial_.emplace(key, std::move(fresh)).first;
        bytes_ += header.total_length;
    }

    PartialMessage& message = entry->second;
    if (message.fragment_count != header.fragment_count ||
        message.total_length != header.total_length ||
        header.fragment_index >= message.fragments.size() ||
        !message.fragments[header.fragment_index].empty() ||
        static_cast<uint64_t>(message.received_bytes) + size > message.total_length) {
        // A sender that contradicts itself or repeats a piece cannot be
        // trusted to finish this message.
        erase(entry);
        return false;
    }

    message.fragments[header.fragment_index].assign(payload, payload + size);
    message.received_bytes += static_cast<uint32_t>(size);
    ++message.received_fragments;
    if (message.received_fragments < message.fragment_count) {
        return false;
    }

    std::vector<uint8_t> joined;
    joined.reserve(message.received_bytes);
    for (const auto& fragment : message.fragments) {
        joined.insert(joined.end(), fragment.begin(), fragment.end());
    }
    const bool whole = joined.size() == message.total_length;
    erase(entry);
    if (!whole) {
        return false;
    }
    packet = std::move(joined);
    return true;
}

void PeerPacketReassembly::expire(int64_t now) {
    for (auto entry = partial_.begin(); entry != partial_.end();) {
        if (now - entry->second.first_seen > kPartialMessageLifetimeNs) {
            entry = erase(entry);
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
    bytes_ = total > bytes_ ? 0 : bytes_ - total;
    return partial_.erase(entry);
}

}  // namespace zeq::network
