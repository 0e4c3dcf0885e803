#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "network/peer_packet_ordering.h"
#include "network/peer_packet_owner.h"
#include "network/peer_packet_reassembly.h"

namespace zeq::network {

// Monotonic nanoseconds; injected so that tests can move time by hand.
using MonotonicClock = std::function<int64_t()>;
// 32 bits from the operating system's random source.
using RandomSource = std::function<uint32_t()>;

int64_t monotonic_clock_ns();
uint32_t os_random_u32();

// The host's nonce for a new session: the random bits in the upper half
// XOR the clock, never 0 (0 means "no session yet").
uint64_t choose_session_nonce(uint32_t random_bits, int64_t now_ns);

inline constexpr int64_t kHostAnnounceIntervalNs = 5000000000;
inline constexpr char kDisconnectedByServer[] = "Disconnected by multiplayer server";

// The receiving side of the peer packet protocol and the host announcement:
// the session nonce, the ordered-mode sequences and the reassembly of
// reliable messages of one multiplayer object.
class PeerPacketSession {
public:
    explicit PeerPacketSession(PeerPacketOwner& owner, MonotonicClock clock = monotonic_clock_ns,
                               RandomSource random = os_random_u32);

    // One peer packet from `sender_slot` (already matched against the
    // roster); `reliable` for frames of the TCP transport. Anything that
    // breaks a rule is dropped silently.
    void receive(int32_t sender_slot, const uint8_t* data, size_t size, bool reliable);

    // Erases partial messages older than 30 s.
    void expire();

    // The host's side, when its connection completes: pick the session's
    // nonce and announce it.
    void start_hosting();
    // Sends the host announcement now; nothing unless we are slot 1,
    // connected and have a nonce. A failed send ends the connection.
    void announce();
    // From the owner's poll: announce again once 5 s have passed since the
    // last successful announcement.
    void announce_if_due();

    // Forgets the session (nonce, partial messages, announce time); the
    // ordered sequences stay.
    void reset();

    uint64_t session_nonce() const { return session_nonce_; }
    int64_t last_announce_at() const { return last_announce_at_; }
    const PeerPacketReassembly& reassembly() const { return reassembly_; }
    const OrderedSequences& ordered_sequences() const { return ordered_; }

private:
    void receive_data(int32_t sender_slot, const PeerPacketHeader& header, const uint8_t* payload,
                      size_t size);

    PeerPacketOwner& owner_;
    MonotonicClock clock_;
    RandomSource random_;
    uint64_t session_nonce_ = 0;
    OrderedSequences ordered_;
    PeerPacketReassembly reassembly_;
    int64_t last_announce_at_ = 0;
};

}  // namespace zeq::network
