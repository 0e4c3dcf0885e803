/*
 * Gives peer packet tests an owner whose callbacks record everything into public vectors and
 * counters. A test drives a PeerPacketSession and then inspects what was delivered, sent, ended or
 * made ready. FakeOwner can refuse sends after a set count to exercise send failures. FakeClock
 * hands out a clock function that reads a field the test advances by hand. The free helpers build
 * headers and packets, feed them to a session, and open the frames a session sent back into an
 * envelope and a header.
 */
#pragma once

// A scripted owner for the peer packet protocol, a clock moved by hand and
// small builders shared by the peer packet tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "network/data_plane_envelope.h"
#include "network/peer_packet_header.h"
#include "network/peer_packet_owner.h"
#include "multiplayer/peer_packet_session.h"

namespace zeq::network::testing {

using Bytes = std::vector<uint8_t>;

// One deliver call as FakeOwner received it.
struct Delivered {
    Bytes packet;
    int32_t sender = 0;
    uint8_t mode = 0;
};

struct Ended {
    std::string message;
    bool remote = false;
};

class FakeOwner : public PeerPacketOwner {
public:
    explicit FakeOwner(int32_t slot) : slot(slot) {}

    int32_t own_slot() const override { return slot; }
    int64_t connection_status() const override { return status; }
    // Every slot counts as present unless the test has added it to left.
    bool in_room(int32_t slot_number) const override {
        return std::find(left.begin(), left.end(), slot_number) == left.end();
    }
    void deliver(Bytes packet, int32_t sender_slot, uint8_t transfer_mode) override {
        delivered.push_back({std::move(packet), sender_slot, transfer_mode});
    }
    void end_connection(const std::string& message, bool remote) override { ended.push_back({message, remote}); }
    SendStatus send_reliably(const Bytes& frame, std::string& error) override { return queue(reliable, frame, error); }
    SendStatus send_unreliably(const Bytes& frame, std::string& error) override {
        return queue(unreliable, frame, error);
    }
    void session_nonce_learned() override { ++nonces_learned; }
    void peer_ready(int32_t ready_slot) override { ready.push_back(ready_slot); }

    int32_t slot;
    int nonces_learned = 0;
    std::vector<int32_t> ready;  // in the order they became ready
    // Returned unchanged by connection_status; a test sets it to whatever the session should
    // observe.
    int64_t status = 2;
    std::vector<int32_t> left;  // slots no longer in the room
    std::vector<Delivered> delivered;
    std::vector<Ended> ended;
    std::vector<Bytes> reliable;
    std::vector<Bytes> unreliable;
    // Sends beyond this many (over both transports) are refused with
    // `send_status` and `send_error`.
    size_t accept_sends = SIZE_MAX;
    SendStatus send_status = SendStatus::not_connected;
    std::string send_error;

private:
    SendStatus queue(std::vector<Bytes>& to, const Bytes& frame, std::string& error) {
        // The limit counts frames already queued on both lists. With accept_sends 2, two sends
        // succeed, and the third returns send_status and send_error and queues nothing.
        if (reliable.size() + unreliable.size() >= accept_sends) {
            error = send_error;
            return send_status;
        }
        to.push_back(frame);
        return SendStatus::ok;
    }
};

struct FakeClock {
    int64_t now = 1000;
    MonotonicClock function() {
        // The function captures this, so the FakeClock must outlive whatever holds it; each call
        // reads now afresh, so raising now moves the clock.
        return [this] { return now; };
    }
};

inline Bytes peer_packet(const PeerPacketHeader& header, const Bytes& payload) {
    return build_peer_packet(header, payload.data(), payload.size());
}

// A whole data packet (one fragment) carrying `payload`.
inline PeerPacketHeader data_header(uint8_t mode, uint64_t nonce, size_t payload_size, uint32_t sequence = 1) {
    PeerPacketHeader header;
    header.kind = kPeerPacketData;
    header.transfer_mode = mode;
    header.sequence = sequence;
    // A fixed message id and a single fragment at index 0, so total_length equals the payload
    // size.
    header.message_id = 1;
    header.fragment_index = 0;
    header.fragment_count = 1;
    header.total_length = static_cast<uint32_t>(payload_size);
    header.session_nonce = nonce;
    return header;
}

inline PeerPacketHeader control_header(uint8_t kind, uint64_t nonce) {
    PeerPacketHeader header;
    header.kind = kind;
    header.transfer_mode = kTransferReliable;
    // This matches the two-byte "{}" payload that announce_to sends.
    header.total_length = 2;
    header.session_nonce = nonce;
    return header;
}

inline void receive(PeerPacketSession& session, int32_t sender, const Bytes& bytes, bool reliable) {
    session.receive(sender, bytes.data(), bytes.size(), reliable);
}

// Tells a non-host session the room's nonce the way the host does.
inline void announce_to(PeerPacketSession& session, uint64_t nonce) {
    // Sent as if from slot 1 over the reliable path. ASSERT_EQ in a void helper returns only from
    // the helper, so the calling test carries on unless it checks for fatal failures.
    receive(session, 1, peer_packet(control_header(kPeerPacketHostAnnouncement, nonce), {'{', '}'}), true);
    ASSERT_EQ(session.session_nonce(), nonce);
}

// The envelope of a sent frame and the peer packet inside it.
inline DataPlaneEnvelope open_frame(const Bytes& frame, PeerPacketHeader& header) {
    DataPlaneEnvelope envelope;
    std::string error;
    // EXPECT instead of ASSERT, so a decode failure is recorded but the function still returns
    // whatever the envelope holds.
    EXPECT_TRUE(decode_envelope(frame, envelope, error)) << error;
    EXPECT_TRUE(read_peer_packet_header(envelope.payload.data(), envelope.payload.size(), header));
    return envelope;
}

inline Bytes pattern(size_t size, uint32_t seed = 7) {
    Bytes out(size);
    uint32_t state = seed;
    for (auto& byte : out) {
        // A linear congruential step; taking bits 16 to 23 gives bytes that vary along the buffer
        // and repeat exactly for the same seed and size.
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return out;
}

}  // namespace zeq::network::testing
