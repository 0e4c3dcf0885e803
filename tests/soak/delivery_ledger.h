#pragma once

// What the soak checks delivery against. Players report their view of the
// room after every poll (connected or not, the room's session nonce as they
// know it, the players whose packets they accept), senders log every
// reliable packet with the players the relay will hand it to, and receivers
// log every packet they get. Thread-safe: one mutex around everything.
//
// Which reliable packets must arrive. A packet from S to R is *required*
// when, at the moment S sent it, S and R were both connected, R knew the
// same non-zero session nonce as S and R accepted packets from S (S was
// among R's peers). The link S->R then *breaks* at the first of: S leaves,
// R leaves, R's nonce changes, R drops S from its peers. A required packet
// must be delivered exactly once and intact. It may be lost only when it was
// still in flight as its link broke, and "in flight" is bounded: a packet
// sent `grace` or longer before the break should have been delivered by
// then, so losing it is a failure too. Packets that were not required may
// or may not arrive; when they do, they too must be intact and arrive once.
//
// The end of a run drains: players keep polling but send nothing, until
// every required packet on a standing link has arrived (or a deadline
// passes); only then is what is still missing judged lost. A player's game
// loop may be half-way through a frame of play as the drain is called, so
// the drain counts only from the moment each player says it is quiet.
//
// Reliable packets of one sender reach one receiver in the order they were
// sent (one TCP stream through the relay), so a delivery also settles every
// older packet of the same pair that did not come. Unreliable packets are
// checked for integrity, and unreliable-ordered ones for order.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "soak_packet.h"

namespace zeq::soak {

using Nanos = int64_t;

struct PlayerView {
    bool connected = false;
    uint64_t nonce = 0;
    std::set<int> peers;  // player indices whose packets this player accepts
};

struct ModeCounts {
    uint64_t sent = 0;  // send_packet calls that succeeded
    uint64_t sent_bytes = 0;
    uint64_t delivered = 0;  // packets received, every receiver counted
    uint64_t delivered_bytes = 0;
};

struct ReliableCounts {
    uint64_t required = 0;  // (packet, receiver) pairs that had to arrive
    uint64_t required_delivered = 0;
    uint64_t not_required_delivered = 0;
    uint64_t lost_in_flight = 0;  // required, lost as the link broke: allowed
    uint64_t lost = 0;            // required and lost otherwise: failures
    uint64_t max_latency_ns = 0;  // send to delivery of a required packet
};

class DeliveryLedger {
public:
    DeliveryLedger(int players, Nanos grace);

    // The player's current view; a player that leaves reports itself not
    // connected before it closes its session.
    void publish(int player, const PlayerView& view, Nanos now);

    // A reliable packet that send_packet accepted; `destinations` are the
    // players the relay hands it to (by route), whether they accept it or not.
    void sent_reliable(int sender, uint32_t sequence, size_t size, const std::vector<int>& destinations, Nanos now);
    void sent_unreliable(int mode, size_t size);
    // A packet `receiver` got from the player in `sender`'s slot.
    void received(int receiver, int sender, int mode, const std::vector<uint8_t>& packet, Nanos now);

    // Bytes of `sender`'s required packets that have not arrived on links
    // that still stand; senders hold back while this is high.
    uint64_t in_flight_bytes(int sender);
    // Required packets on standing links that have not arrived yet.
    uint64_t required_pending();

    // `player` sends nothing from now on (its game loop is past play).
    void quiet(int player);
    // Every player is quiet and no required packet on a standing link is
    // still to arrive: the drain is over.
    bool drained();
    // Packets still kept (pending or awaiting their sweep), all pairs.
    size_t entries();

    // Settles packets whose link broke (or that were not required) more
    // than twice `grace` ago; keeps the ledger small on a long run.
    void sweep(Nanos now);
    // Settles everything that is left: a required packet on a link that
    // still stands is lost.
    void finish(Nanos now);

    void fail(const std::string& what);
    std::vector<std::string> failures(size_t& total);

    ModeCounts mode_counts(int mode);
    ReliableCounts reliable_counts();

private:
    struct LinkToken {
        uint64_t sender_generation = 0;
        uint64_t receiver_generation = 0;
        uint64_t nonce = 0;
    };
    struct Entry {
        uint32_t sequence = 0;
        size_t size = 0;
        Nanos sent_at = 0;
        bool required = false;
        LinkToken link;
        Nanos broke_at = 0;  // 0 while the link stands (required entries only)
    };
    struct Pair {
        std::deque<Entry> pending;  // in send order
        bool any_delivered = false;
        uint32_t last_delivered = 0;
        bool any_ordered = false;
        uint32_t last_ordered = 0;  // unreliable-ordered
    };
    struct PlayerState {
        PlayerView view;
        uint64_t generation = 1;
        bool quiet = false;
    };

    Pair& pair(int sender, int receiver) { return pairs_[static_cast<size_t>(sender * players_ + receiver)]; }
    bool accepts(int sender, int receiver) const;
    bool stands(int sender, int receiver, const Entry& entry) const;
    void mark_breaks(int sender, int receiver, Nanos now);
    // An entry that will not arrive any more (judged at `now`).
    void settle_undelivered(int sender, int receiver, const Entry& entry, Nanos now);
    void deliver_reliable(int receiver, int sender, const std::vector<uint8_t>& packet, Nanos now);
    void receive_unreliable(int receiver, int sender, int mode, const std::vector<uint8_t>& packet);
    void fail_locked(const std::string& what);
    uint64_t required_pending_locked() const;

    std::mutex mutex_;
    const int players_;
    const Nanos grace_;
    std::vector<PlayerState> states_;
    std::vector<Pair> pairs_;
    ModeCounts modes_[3];
    ReliableCounts reliable_;
    std::vector<std::string> failures_;
    size_t failure_total_ = 0;
};

}  // namespace zeq::soak
