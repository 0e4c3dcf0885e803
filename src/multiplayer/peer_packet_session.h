#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "network/peer_packet_header.h"
#include "network/peer_packet_ordering.h"
#include "network/peer_packet_owner.h"
#include "network/peer_packet_reassembly.h"
#include "platform/monotonic_clock.h"
#include "platform/random_bytes.h"

namespace zeq::network {

// Monotonic nanoseconds; injected so that tests can move time by hand.
using platform::monotonic_clock_ns;
using platform::MonotonicClock;
// 32 bits from the operating system's random source.
using RandomSource = std::function<uint32_t()>;

// The host's nonce for a new session: the random bits in the upper half
// XOR the clock, never 0 (0 means "no session yet").
uint64_t choose_session_nonce(uint32_t random_bits, int64_t now_ns);

inline constexpr int64_t kHostAnnounceIntervalNs = 5000000000;
// Reliable packets that arrive before the host's announcement are kept, up to
// these bounds, until it comes; the rest is dropped.
inline constexpr size_t kMaxEarlyPackets = 4096;
inline constexpr size_t kMaxEarlyBytes = 33554432;

// What the receiving side dropped because the session nonce was not known
// yet, or kept for it.
struct EarlyPacketCounters {
    uint64_t unreliable_dropped = 0;  // unreliable data before the announcement
    uint64_t reliable_kept = 0;       // reliable data kept until the announcement
    uint64_t reliable_dropped = 0;    // reliable data over the bounds, or of another session
};
// Data the receiving side dropped after the session nonce was known.
struct ReceiveDropCounters {
    uint64_t out_of_order = 0;  // ordered mode: older than the last one delivered
};
inline constexpr char kDisconnectedByServer[] = "Disconnected by multiplayer server";

// The receiving side of the peer packet protocol, the host announcement and
// presence: the session nonce, which players are ready for our reliable
// data, the ordered-mode sequences and the reassembly of reliable messages
// of one multiplayer object.
//
// Presence: a joiner whose connection completes tells the host it is there
// (nonce 0); the host answers with its announcement at once. Whoever learns
// the nonce broadcasts a presence with it, and every player that shares the
// nonce answers directly. A player is ready once we know the nonce and have
// heard it from them: their presence or answer, the host's announcement, or
// any of their data carrying the nonce (so players that do not speak
// presence still become ready when they send).
//
// Presence, its answers and the host's announcement to one newcomer are our
// own control packets: a full send queue makes them wait (one per kind and
// target) until the owner's next poll finds room, and never ends the
// connection. A player we owe an answer becomes ready once it has left.
class PeerPacketSession {
public:
    explicit PeerPacketSession(PeerPacketOwner& owner, MonotonicClock clock = monotonic_clock_ns,
                               RandomSource random = platform::random_u32);

    // One peer packet from `sender_slot` (already matched against the
    // roster); `reliable` for frames of the TCP transport. Anything that
    // breaks a rule is dropped silently.
    //
    // Inline for what nearly every packet is: data of our session, whole in
    // one frame, from a player already ready, reliable or unreliable
    // unordered. It passes every check of receive_any and is delivered as
    // that would deliver it; anything else takes receive_any.
    void receive(int32_t sender_slot, const uint8_t* data, size_t size, bool reliable) {
        PeerPacketHeader header;
        if (read_peer_packet_header(data, size, header) && header.kind == kPeerPacketData &&
            header.transfer_mode == (reliable ? kTransferReliable : kTransferUnreliable) && session_nonce_ != 0 &&
            header.session_nonce == session_nonce_ && sender_slot >= 1 && sender_slot <= 64 &&
            ready_.test(static_cast<size_t>(sender_slot)) && header.fragment_count == 1 && header.fragment_index == 0 &&
            header.total_length != 0 && header.total_length <= kMaxPeerPacketBytes &&
            header.total_length == size - kPeerPacketHeaderBytes) {
            owner_.deliver_view(data + kPeerPacketHeaderBytes, header.total_length, sender_slot, header.transfer_mode);
            return;
        }
        receive_any(sender_slot, data, size, reliable);
    }
    void receive_any(int32_t sender_slot, const uint8_t* data, size_t size, bool reliable);

    // Erases partial messages older than 30 s.
    void expire();

    // The host's side, when its connection completes: pick the session's
    // nonce and announce it.
    void start_hosting();
    // A joiner's side, when its connection completes: tell the host we are
    // here, so that its announcement comes now rather than at its next round.
    void start_joining();
    // Sends the host announcement now; nothing unless we are slot 1,
    // connected and have a nonce. A failed send ends the connection.
    void announce();
    // From the owner's poll: announce again once 5 s have passed since the
    // last successful announcement.
    void announce_if_due();
    // Sends the control packets a full queue held back, in order, while the
    // queue takes them. The owner calls it from its poll and before reliable
    // data of its own, which must not overtake them.
    void send_waiting_controls();
    bool controls_waiting() const { return !waiting_controls_.empty(); }

    // Forgets the session (nonce, partial messages, announce time, presence,
    // kept packets, waiting control packets); the ordered sequences stay.
    void reset();
    // A player left the room: it must say it is there again, and nothing it
    // sent before is delivered any more (data kept for the announcement,
    // a control packet still owed to it).
    void forget_peer(int32_t slot);

    bool is_ready(int32_t slot) const;
    uint64_t session_nonce() const { return session_nonce_; }
    const EarlyPacketCounters& early_counters() const { return early_counters_; }
    size_t early_packet_count() const { return early_.size(); }
    const ReceiveDropCounters& drop_counters() const { return drop_counters_; }
    int64_t last_announce_at() const { return last_announce_at_; }
    const PeerPacketReassembly& reassembly() const { return reassembly_; }
    const OrderedSequences& ordered_sequences() const { return ordered_; }

private:
    struct EarlyPacket {
        int32_t sender_slot = 0;
        std::vector<uint8_t> bytes;  // the whole peer packet
    };
    // A control packet the send queue had no room for.
    struct WaitingControl {
        uint8_t kind = 0;
        int64_t target = 0;
    };
    enum class ControlSend { sent, waiting, failed };

    void receive_data(int32_t sender_slot, const PeerPacketHeader& header, const uint8_t* payload, size_t size);
    void receive_presence(int32_t sender_slot, uint64_t nonce);
    void learn_session_nonce(uint64_t nonce);
    void keep_early(int32_t sender_slot, const uint8_t* data, size_t size);
    void replay_early();
    // Marks `slot` ready and tells the owner, once per session.
    void mark_ready(int32_t slot);
    // Sends a payload-less control packet of `kind` reliably to `target`
    // (0 everyone, 1 the host, a slot). A full queue answers `waiting` when
    // the packet `may_wait`; any other failure ends the connection.
    ControlSend send_control(uint8_t kind, int64_t target, bool may_wait);
    // The same for a packet that may wait: with the queue full (or others
    // already waiting) it is kept for send_waiting_controls().
    ControlSend send_or_keep_control(uint8_t kind, int64_t target);
    // What follows a sent control packet: an answer makes its target ready.
    void control_sent(const WaitingControl& control);
    // True while nothing has reset the session since `epoch` was taken: the
    // owner's handlers may close or reconnect from inside our calls.
    bool same_session(uint64_t epoch) const { return epoch == epoch_; }

    PeerPacketOwner& owner_;
    MonotonicClock clock_;
    RandomSource random_;
    uint64_t session_nonce_ = 0;
    OrderedSequences ordered_;
    PeerPacketReassembly reassembly_;
    int64_t last_announce_at_ = 0;
    std::bitset<65> ready_;  // by slot
    std::deque<EarlyPacket> early_;
    size_t early_bytes_ = 0;
    std::deque<WaitingControl> waiting_controls_;
    EarlyPacketCounters early_counters_;
    ReceiveDropCounters drop_counters_;
    uint64_t epoch_ = 0;
};

}  // namespace zeq::network
