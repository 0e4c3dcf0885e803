#include "adapter/multiplayer_peer_core.h"

#include <algorithm>
#include <utility>

namespace zeq::adapter {

MultiplayerPeerCore::MultiplayerPeerCore(PeerSignals& signals, network::MultiplayerSessionParts parts,
                                         PacketQueueLimits limits)
    : signals_(signals), received_(limits), session_(*this, std::move(parts)) {}

void MultiplayerPeerCore::connection_started() { forget(); }

void MultiplayerPeerCore::forget_peers() {
    connected_.reset();
    refused_.reset();
    disconnects_to_tell_.clear();
    host_seen_ = false;
    end_at_next_poll_ = false;
    ++generation_;
}

void MultiplayerPeerCore::forget() {
    forget_peers();
    received_.clear();
    current_ = ReceivedPacket{};
}

void MultiplayerPeerCore::poll() {
    current_ = ReceivedPacket{};
    if (end_at_next_poll_) {
        close();
        return;
    }
    const uint64_t generation = generation_;
    std::vector<int32_t> dropped;
    dropped.swap(disconnects_to_tell_);
    for (int32_t peer_id : dropped) {
        signals_.peer_disconnected(peer_id);
        if (generation_ != generation) {
            return;  // a handler closed or reconnected
        }
    }
    session_.poll();
}

void MultiplayerPeerCore::close() {
    session_.close();
    forget();
}

network::ConnectionStatus MultiplayerPeerCore::connection_status() const {
    const auto status = static_cast<network::ConnectionStatus>(session_.connection_status());
    if (status != network::ConnectionStatus::connected || !joiner() || host_seen_) {
        return status;
    }
    return network::ConnectionStatus::connecting;  // the room is up, the host not yet ready for us
}

bool MultiplayerPeerCore::is_peer_connected(int32_t peer_id) const {
    return valid_slot(peer_id) && connected_.test(static_cast<size_t>(peer_id));
}

int32_t MultiplayerPeerCore::packet_peer() const { return received_.empty() ? 0 : received_.front().sender; }

int32_t MultiplayerPeerCore::packet_mode() const {
    return received_.empty() ? network::kTransferReliable : received_.front().transfer_mode;
}

bool MultiplayerPeerCore::take_packet(const uint8_t*& data, int32_t& size) {
    if (!received_.pop(current_)) {
        current_ = ReceivedPacket{};
        data = nullptr;
        size = 0;
        return false;
    }
    data = current_.bytes.data();
    size = static_cast<int32_t>(current_.bytes.size());
    return true;
}

network::SendPacketResult MultiplayerPeerCore::put_packet(const uint8_t* data, int64_t size) {
    if (size < 0 || size > kMaxPacketSize || (data == nullptr && size > 0)) {
        return network::SendPacketResult::invalid_parameter;
    }
    if (target_peer_ > 0 && (!valid_slot(target_peer_) || !is_peer_connected(static_cast<int32_t>(target_peer_)))) {
        return network::SendPacketResult::invalid_parameter;  // not a peer the engine knows
    }
    outgoing_.assign(data, data + size);
    return session_.send_packet(target_peer_, outgoing_, transfer_mode_);
}

void MultiplayerPeerCore::disconnect_peer(int64_t peer_id, bool force) {
    if (!valid_slot(peer_id) || !connected_.test(static_cast<size_t>(peer_id))) {
        return;
    }
    const auto slot = static_cast<int32_t>(peer_id);
    connected_.reset(static_cast<size_t>(slot));
    refused_.set(static_cast<size_t>(slot));
    received_.erase_from(slot);
    if (slot == network::kHostSlot && joiner()) {
        if (force) {
            close();
        } else {
            end_at_next_poll_ = true;
        }
        return;
    }
    if (!force) {
        disconnects_to_tell_.push_back(slot);
    }
}

void MultiplayerPeerCore::tell_pending_departure(int32_t peer_id) {
    const auto pending = std::find(disconnects_to_tell_.begin(), disconnects_to_tell_.end(), peer_id);
    if (pending != disconnects_to_tell_.end()) {
        disconnects_to_tell_.erase(pending);
        signals_.peer_disconnected(peer_id);
    }
}

// ---- the session's reports ----------------------------------------------------------

// The room being up says nothing yet about its players: each one is told
// to the engine once it is ready for our data (peer_ready).
void MultiplayerPeerCore::connected(int32_t, const std::vector<int32_t>&) {}

void MultiplayerPeerCore::peer_ready(int32_t peer_id) {
    if (!valid_slot(peer_id)) {
        return;
    }
    const auto index = static_cast<size_t>(peer_id);
    if (connected_.test(index) || refused_.test(index)) {
        return;
    }
    tell_pending_departure(peer_id);  // a player back in the room left first
    if (refuse_new_connections_ && peer_id != network::kHostSlot) {
        refused_.set(index);
        return;
    }
    connected_.set(index);
    if (peer_id == network::kHostSlot && joiner()) {
        host_seen_ = true;  // connected before the engine hears of the host
    }
    signals_.peer_connected(peer_id);
}

void MultiplayerPeerCore::packet_received(std::vector<uint8_t> packet, int32_t sender_peer, int32_t transfer_mode) {
    if (!is_peer_connected(sender_peer)) {
        return;  // refused or dropped: the engine must not see it
    }
    const PushOutcome outcome = received_.push(ReceivedPacket{std::move(packet), sender_peer, transfer_mode});
    if (outcome == PushOutcome::refused && is_reliable_mode(transfer_mode)) {
        signals_.reliable_packet_dropped(sender_peer, received_.limits());
    }
}

void MultiplayerPeerCore::peer_disconnected(int32_t peer_id) {
    if (!valid_slot(peer_id)) {
        return;
    }
    const auto index = static_cast<size_t>(peer_id);
    refused_.reset(index);  // it may come back, and is judged anew then
    if (!connected_.test(index)) {
        return;
    }
    connected_.reset(index);
    if (received_.size() > 0) {
        // The engine forgets a peer as soon as it hears that it left and
        // drops what it still takes from it: it hears at the next poll, once
        // it has taken what came before.
        disconnects_to_tell_.push_back(peer_id);
        return;
    }
    signals_.peer_disconnected(peer_id);
}

// The engine learns of the end from the status alone.
void MultiplayerPeerCore::connection_failed(const std::string&) { forget_peers(); }

void MultiplayerPeerCore::server_disconnected(const std::string&) { forget_peers(); }

}  // namespace zeq::adapter
