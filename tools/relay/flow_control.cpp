#include "relay/flow_control.h"

#include <algorithm>
#include <utility>

namespace zeq::relay {

FlowControl::FlowControl(size_t queue_max_bytes, std::function<int64_t()> now_ms)
    : hold_mark_(std::min(queue_max_bytes / 2, kHoldAtMostBytes)), now_ms_(std::move(now_ms)) {}

bool FlowControl::hold_if_backlogged(ConnectionId sender, ConnectionId recipient, size_t queued_bytes) {
    if (queued_bytes <= hold_mark_) {
        return false;
    }
    auto found = backlogs_.find(recipient);
    if (found == backlogs_.end()) {
        // The grace time of a slow reader counts from here.
        found = backlogs_.emplace(recipient, Backlog{now_ms_(), {}}).first;
    }
    std::vector<ConnectionId>& senders = found->second.senders;
    if (std::find(senders.begin(), senders.end(), sender) != senders.end()) {
        return false;
    }
    senders.push_back(sender);
    ++holds_[sender];
    return true;
}

void FlowControl::after_write(ConnectionId recipient, size_t queued_before, size_t queued_after,
                              std::vector<ConnectionId>& resumed) {
    const auto found = backlogs_.find(recipient);
    if (found == backlogs_.end()) {
        return;
    }
    if (queued_after < queued_before) {
        found->second.last_progress_ms = now_ms_();
    }
    if (queued_after <= release_mark()) {
        release(recipient, resumed);
    }
}

void FlowControl::forget(ConnectionId id, std::vector<ConnectionId>& resumed) {
    // Its own holds go first, so that a recipient it is held behind never
    // hands it back; ids are never reused, so the stale entries are harmless.
    holds_.erase(id);
    release(id, resumed);
}

void FlowControl::release(ConnectionId recipient, std::vector<ConnectionId>& resumed) {
    const auto found = backlogs_.find(recipient);
    if (found == backlogs_.end()) {
        return;
    }
    const std::vector<ConnectionId> senders = std::move(found->second.senders);
    backlogs_.erase(found);
    for (const ConnectionId sender : senders) {
        const auto held = holds_.find(sender);
        if (held == holds_.end()) {
            continue;  // gone since it was held
        }
        if (--held->second == 0) {
            holds_.erase(held);
            resumed.push_back(sender);
        }
    }
}

bool FlowControl::is_held(ConnectionId sender) const {
    // Asked for every frame cut: nothing to look up while nobody is held.
    return !holds_.empty() && holds_.count(sender) != 0;
}

bool FlowControl::stalled(ConnectionId recipient, int64_t now_ms) const {
    const auto found = backlogs_.find(recipient);
    return found != backlogs_.end() && now_ms - found->second.last_progress_ms >= kSlowReaderGraceMs;
}

}  // namespace zeq::relay
