/*
 * Implements the delivery ledger the soak checks against. publish records each player's view,
 * bumps that player's generation when it disconnects, and stamps the break time on every required
 * pending entry whose link no longer stands. sent_reliable queues one Entry per destination in the
 * sender-to-receiver Pair, recording whether it was required and the link token it was sent under.
 * received sends reliable packets to deliver_reliable, which matches each one to a pending entry
 * and settles every older entry. Unreliable packets go to a tag and order check. sweep and finish
 * settle what is left through settle_undelivered. Every public method takes the single mutex,
 * while the private and *_locked helpers assume the caller holds it.
 */
#include "delivery_ledger.h"

#include <algorithm>
#include <cstdio>

namespace zeq::soak {
namespace {

// Only this many failure messages are stored, while failure_total_ still counts every failure.
constexpr size_t kKeptFailures = 40;

// Formats a nanosecond span as seconds with two decimals, so 1500000000 ns becomes "1.50 s".
std::string seconds_text(Nanos ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ns) / 1e9);
    return text;
}

std::string packet_name(int sender, int receiver, uint32_t sequence, size_t size) {
    return "reliable packet #" + std::to_string(sequence) + " (" + std::to_string(size) + " bytes) from player " +
           std::to_string(sender) + " to player " + std::to_string(receiver);
}

}  // namespace

// states_ holds one entry per player, and pairs_ holds one Pair per ordered (sender, receiver)
// including self-pairs, indexed sender*players+receiver. With 3 players, for example, pair(2,1) is
// pairs_[7].
DeliveryLedger::DeliveryLedger(int players, Nanos grace)
    : players_(players),
      grace_(grace),
      states_(static_cast<size_t>(players)),
      pairs_(static_cast<size_t>(players * players)) {}

// Decides whether a packet sent right now would be required. Both players must be connected, the
// sender must have a non-zero nonce that the receiver shares, and the receiver must list the
// sender among its peers. It is used only at send time; stands() does the later checks against the
// generations captured then.
bool DeliveryLedger::accepts(int sender, int receiver) const {
    const PlayerView& from = states_[static_cast<size_t>(sender)].view;
    const PlayerView& to = states_[static_cast<size_t>(receiver)].view;
    return from.connected && from.nonce != 0 && to.connected && to.nonce == from.nonce && to.peers.count(sender) != 0;
}

// The link holds only while both players are connected in the same generation they had at send
// time, the receiver is still on the entry's nonce, and it still accepts the sender. A disconnect
// and reconnect in between therefore breaks the link even if the view looks the same again.
bool DeliveryLedger::stands(int sender, int receiver, const Entry& entry) const {
    const PlayerState& from = states_[static_cast<size_t>(sender)];
    const PlayerState& to = states_[static_cast<size_t>(receiver)];
    return from.view.connected && from.generation == entry.link.sender_generation && to.view.connected &&
           to.generation == entry.link.receiver_generation && to.view.nonce == entry.link.nonce &&
           to.view.peers.count(sender) != 0;
}

// Only required entries get stamped, and only once, so broke_at always keeps the first moment the
// link was seen broken.
void DeliveryLedger::mark_breaks(int sender, int receiver, Nanos now) {
    for (Entry& entry : pair(sender, receiver).pending) {
        if (entry.required && entry.broke_at == 0 && !stands(sender, receiver, entry)) {
            entry.broke_at = now;
        }
    }
}

void DeliveryLedger::publish(int player, const PlayerView& view, Nanos now) {
    std::lock_guard<std::mutex> lock(mutex_);
    PlayerState& state = states_[static_cast<size_t>(player)];
    // An unchanged view returns early, so the frequent identical publishes neither bump the
    // generation nor rescan the pairs.
    if (state.view.connected == view.connected && state.view.nonce == view.nonce && state.view.peers == view.peers) {
        return;
    }
    // Only the connected-to-disconnected change bumps the generation. Entries captured under the
    // old value then fail stands() even after the player reconnects.
    if (state.view.connected && !view.connected) {
        ++state.generation;  // whatever comes next is another connection
    }
    state.view = view;
    // A change in this player's view can break links in either direction, so every pair it belongs
    // to is rechecked with this time.
    for (int other = 0; other < players_; ++other) {
        if (other != player) {
            mark_breaks(player, other, now);
            mark_breaks(other, player, now);
        }
    }
}

void DeliveryLedger::sent_reliable(int sender, uint32_t sequence, size_t size, const std::vector<int>& destinations,
                                   Nanos now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Mode 2 is the reliable mode; sent_unreliable keeps the send counts for the other modes.
    modes_[2].sent += 1;
    modes_[2].sent_bytes += size;
    const PlayerState& from = states_[static_cast<size_t>(sender)];
    // A send after quiet() is recorded as a failure, yet its entries are still queued below and so
    // still count toward the drain.
    if (from.quiet) {
        fail_locked("player " + std::to_string(sender) + " sent reliable packet #" + std::to_string(sequence) +
                    " after it had gone quiet for the drain");
    }
    // Each destination gets its own entry with the same sequence. Whether the entry is required is
    // judged per receiver, and it records the generations both players have at this moment.
    for (int receiver : destinations) {
        Entry entry;
        entry.sequence = sequence;
        entry.size = size;
        entry.sent_at = now;
        entry.required = accepts(sender, receiver);
        entry.link.sender_generation = from.generation;
        entry.link.receiver_generation = states_[static_cast<size_t>(receiver)].generation;
        entry.link.nonce = from.view.nonce;
        if (entry.required) {
            // reliable_.required counts (packet, receiver) pairs, so one broadcast to three
            // accepting players adds 3.
            ++reliable_.required;
        }
        pair(sender, receiver).pending.push_back(entry);
    }
}

void DeliveryLedger::sent_unreliable(int mode, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    modes_[mode].sent += 1;
    modes_[mode].sent_bytes += size;
}

void DeliveryLedger::received(int receiver, int sender, int mode, const std::vector<uint8_t>& packet, Nanos now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An out-of-range mode or sender would index modes_ or pairs_ out of bounds, so the packet is
    // reported and left uncounted.
    if (mode < 0 || mode > 2 || sender < 0 || sender >= players_) {
        fail_locked("player " + std::to_string(receiver) + " got a packet in mode " + std::to_string(mode) +
                    " from unknown sender index " + std::to_string(sender));
        return;
    }
    // Delivered counts are raised before any check, so they include packets that fail the checks
    // below.
    modes_[mode].delivered += 1;
    modes_[mode].delivered_bytes += packet.size();
    if (mode == 2) {
        deliver_reliable(receiver, sender, packet, now);
    } else {
        receive_unreliable(receiver, sender, mode, packet);
    }
}

void DeliveryLedger::settle_undelivered(int sender, int receiver, const Entry& entry, Nanos now) {
    if (!entry.required) {
        return;
    }
    // The outcome depends on when the link broke. Take a packet sent at 1.0 s with a grace of 0.5
    // s: a break at 1.3 s makes it lost in flight (0.3 s < grace), a break at 1.6 s makes it lost
    // (0.6 s >= grace), and a link that still stands makes it lost outright.
    Nanos broke = entry.broke_at;
    if (broke == 0 && !stands(sender, receiver, entry)) {
        broke = now;
    }
    const std::string name = packet_name(sender, receiver, entry.sequence, entry.size);
    if (broke == 0) {
        ++reliable_.lost;
        fail_locked(name + " was required and never arrived although its link still stands (sent " +
                    seconds_text(now - entry.sent_at) + " ago)");
    } else if (broke - entry.sent_at >= grace_) {
        ++reliable_.lost;
        fail_locked(name + " was required and had not arrived " + seconds_text(broke - entry.sent_at) +
                    " after it was sent, when its link broke");
    } else {
        ++reliable_.lost_in_flight;
    }
}

void DeliveryLedger::deliver_reliable(int receiver, int sender, const std::vector<uint8_t>& packet, Nanos now) {
    Pair& links = pair(sender, receiver);
    PacketTag tag;
    // read_tag gives corrupt, intact, or a third result for packets too small to hold a tag. Those
    // small packets are matched below by size and content instead.
    const TagRead read = read_tag(packet, tag);
    if (read == TagRead::corrupt) {
        fail_locked("a reliable packet of " + std::to_string(packet.size()) + " bytes from player " +
                    std::to_string(sender) + " to player " + std::to_string(receiver) + " arrived corrupted");
        return;
    }
    // found equal to pending.size() means no entry matched.
    size_t found = links.pending.size();
    if (read == TagRead::intact) {
        if (tag.sender != sender || tag.mode != 2) {
            fail_locked("reliable packet #" + std::to_string(tag.sequence) + " of player " +
                        std::to_string(tag.sender) + " (sent in mode " + std::to_string(tag.mode) +
                        ") reached player " + std::to_string(receiver) + " as reliable from player " +
                        std::to_string(sender));
            return;
        }
        // Within a pair the sequences must rise strictly, so a repeated or lower sequence means a
        // duplicate or a reorder.
        if (links.any_delivered && tag.sequence <= links.last_delivered) {
            fail_locked(packet_name(sender, receiver, tag.sequence, packet.size()) +
                        " arrived again or out of order (last one was #" + std::to_string(links.last_delivered) + ")");
            return;
        }
        // The scan stops at the first entry above tag.sequence. If the sequence is not there, for
        // example because it was already swept, found stays at size.
        for (size_t i = 0; i < links.pending.size() && links.pending[i].sequence <= tag.sequence; ++i) {
            if (links.pending[i].sequence == tag.sequence) {
                found = i;
            }
        }
        // last_delivered advances even when no entry matched, so a later copy of the same sequence
        // is still caught as a repeat.
        links.any_delivered = true;
        links.last_delivered = tag.sequence;
    } else {
        // A few bytes can look like several packets sent earlier. One that
        // was not required may never have arrived, one that was required
        // must, and nothing sent after it can arrive before it: the packet
        // is at most the first required one still on a standing link. Of
        // the look-alikes up to there, that required one is the match, else
        // the first.
        size_t bound = links.pending.size();
        // bound ends one past the first required entry whose link has not broken. For pending [#4
        // not required, #5 not required, #6 required and standing, #7], bound is 3, so only #4 to
        // #6 are candidates.
        for (size_t i = 0; i < links.pending.size(); ++i) {
            if (links.pending[i].required && links.pending[i].broke_at == 0) {
                bound = i + 1;
                break;
            }
        }
        size_t first_required = links.pending.size();
        // The loop ends at the first required look-alike. found keeps the earliest look-alike of
        // any kind, and a required match overrides it just below.
        for (size_t i = 0; i < bound && first_required == links.pending.size(); ++i) {
            const Entry& entry = links.pending[i];
            if (entry.size == packet.size() && is_small_packet(packet, static_cast<uint8_t>(sender), entry.sequence)) {
                found = std::min(found, i);
                if (entry.required) {
                    first_required = i;
                }
            }
        }
        if (first_required < links.pending.size()) {
            found = first_required;
        }
        // Recording the matched sequence keeps the tagged-packet order check in step for later
        // packets of this pair.
        if (found < links.pending.size()) {
            links.any_delivered = true;
            links.last_delivered = links.pending[found].sequence;
        }
    }
    if (found == links.pending.size()) {
        fail_locked("a reliable packet of " + std::to_string(packet.size()) + " bytes" +
                    (read == TagRead::intact ? " (#" + std::to_string(tag.sequence) + ")" : std::string()) +
                    " from player " + std::to_string(sender) + " reached player " + std::to_string(receiver) +
                    " that was never sent to it or arrived before (duplicate)");
        return;
    }
    // The stream is in order: what was sent before and is still pending
    // will not come any more.
    for (size_t i = 0; i < found; ++i) {
        settle_undelivered(sender, receiver, links.pending[i], now);
    }
    // The entry is copied because the erase below invalidates references into the deque.
    const Entry entry = links.pending[found];
    links.pending.erase(links.pending.begin(), links.pending.begin() + static_cast<std::ptrdiff_t>(found) + 1);
    // The entry has already been erased, so a size mismatch is reported once and the entry is not
    // retried.
    if (entry.size != packet.size()) {
        fail_locked(packet_name(sender, receiver, entry.sequence, entry.size) + " arrived with " +
                    std::to_string(packet.size()) + " bytes");
        return;
    }
    if (entry.required) {
        ++reliable_.required_delivered;
        // Latency is tracked only for required packets, as the largest send-to-delivery time seen.
        reliable_.max_latency_ns =
            std::max<uint64_t>(reliable_.max_latency_ns, static_cast<uint64_t>(now - entry.sent_at));
    } else {
        ++reliable_.not_required_delivered;
    }
}

// Unreliable packets have no pending entries, so loss is never judged for them. Only the tag is
// checked, and in mode 1 the sequence must rise strictly per pair.
void DeliveryLedger::receive_unreliable(int receiver, int sender, int mode, const std::vector<uint8_t>& packet) {
    PacketTag tag;
    const TagRead read = read_tag(packet, tag);
    if (read == TagRead::corrupt) {
        fail_locked("an unreliable packet of " + std::to_string(packet.size()) + " bytes from player " +
                    std::to_string(sender) + " to player " + std::to_string(receiver) + " arrived corrupted");
        return;
    }
    if (read != TagRead::intact) {
        return;  // too small to tell apart; counted only
    }
    if (tag.sender != sender || tag.mode != mode) {
        fail_locked("unreliable packet #" + std::to_string(tag.sequence) + " of player " + std::to_string(tag.sender) +
                    " in mode " + std::to_string(tag.mode) + " reached player " + std::to_string(receiver) +
                    " in mode " + std::to_string(mode) + " from player " + std::to_string(sender));
        return;
    }
    if (mode == 1) {
        Pair& links = pair(sender, receiver);
        if (links.any_ordered && tag.sequence <= links.last_ordered) {
            fail_locked("unreliable-ordered packet #" + std::to_string(tag.sequence) + " from player " +
                        std::to_string(sender) + " reached player " + std::to_string(receiver) + " after #" +
                        std::to_string(links.last_ordered));
            return;
        }
        links.any_ordered = true;
        links.last_ordered = tag.sequence;
    }
}

// Sums the sizes of this sender's required entries that have no break stamped, across every
// receiver. Entries already settled or swept are not counted.
uint64_t DeliveryLedger::in_flight_bytes(int sender) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t total = 0;
    for (int receiver = 0; receiver < players_; ++receiver) {
        for (const Entry& entry : pair(sender, receiver).pending) {
            if (entry.required && entry.broke_at == 0) {
                total += entry.size;
            }
        }
    }
    return total;
}

// Counts entries, not bytes, over all pairs, and the caller must hold the mutex.
uint64_t DeliveryLedger::required_pending_locked() const {
    uint64_t total = 0;
    for (const Pair& links : pairs_) {
        for (const Entry& entry : links.pending) {
            total += entry.required && entry.broke_at == 0 ? 1 : 0;
        }
    }
    return total;
}

uint64_t DeliveryLedger::required_pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return required_pending_locked();
}

void DeliveryLedger::quiet(int player) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_[static_cast<size_t>(player)].quiet = true;
}

// quiet is never cleared, so once drained this stays true until a required entry appears again,
// which only a send after quiet() can do.
bool DeliveryLedger::drained() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const PlayerState& state : states_) {
        if (!state.quiet) {
            return false;
        }
    }
    return required_pending_locked() == 0;
}

// Counts every kept entry, required or not and broken or not; this is the number sweep keeps
// bounded.
size_t DeliveryLedger::entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t total = 0;
    for (const Pair& links : pairs_) {
        total += links.pending.size();
    }
    return total;
}

// A required entry ages from its break, and any other entry from its send; either is settled once
// it is more than 2*grace old. Required entries on standing links have broke_at 0 and are kept
// however old they are. With a grace of 2 s, for example, an entry that was not required and was
// sent at 10 s goes at the first sweep after 14 s.
void DeliveryLedger::sweep(Nanos now) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int sender = 0; sender < players_; ++sender) {
        for (int receiver = 0; receiver < players_; ++receiver) {
            std::deque<Entry>& pending = pair(sender, receiver).pending;
            std::deque<Entry> kept;
            for (const Entry& entry : pending) {
                const Nanos since = entry.required ? entry.broke_at : entry.sent_at;
                if (since != 0 && now - since > 2 * grace_) {
                    settle_undelivered(sender, receiver, entry, now);
                } else {
                    kept.push_back(entry);
                }
            }
            pending.swap(kept);
        }
    }
}

// Settles every remaining entry at now and then empties all pairs, so a required entry on a link
// that still stands counts as lost.
void DeliveryLedger::finish(Nanos now) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int sender = 0; sender < players_; ++sender) {
        for (int receiver = 0; receiver < players_; ++receiver) {
            for (const Entry& entry : pair(sender, receiver).pending) {
                settle_undelivered(sender, receiver, entry, now);
            }
            pair(sender, receiver).pending.clear();
        }
    }
}

// Messages stop being stored after kKeptFailures, and later failures only raise the total.
void DeliveryLedger::fail_locked(const std::string& what) {
    ++failure_total_;
    if (failures_.size() < kKeptFailures) {
        failures_.push_back(what);
    }
}

void DeliveryLedger::fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_locked(what);
}

// Returns a copy of the stored messages and reports the full count through total.
std::vector<std::string> DeliveryLedger::failures(size_t& total) {
    std::lock_guard<std::mutex> lock(mutex_);
    total = failure_total_;
    return failures_;
}

// Returns a copy of the counts under the lock, so the caller sees one consistent snapshot.
ModeCounts DeliveryLedger::mode_counts(int mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    return modes_[mode];
}

ReliableCounts DeliveryLedger::reliable_counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reliable_;
}

}  // namespace zeq::soak
