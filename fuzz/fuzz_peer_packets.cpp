// The peer packet receiver driven as a conversation: host announcements,
// fragments of a few known reliable messages (in any order, repeated, from
// any slot, with the room's nonce or a stale one), whole unreliable packets,
// packets built from fuzzed header fields, raw bytes, bursts of first
// fragments that run into the bounds, clock moves with expiry, disconnect
// notices and resets.
//
// After every step: at most 256 partial messages and at most 32 MiB declared.
// Every delivery must be made of what was sent: a message of one fragment is
// the payload just received, a joined one is, index by index, fragments
// that were sent under its (sender, id, count, total) with the one just
// received in its place; and a known message that no fuzzed packet could
// have touched arrives exactly as it was sent.

#include <map>
#include <set>
#include <string>
#include <tuple>

#include "fuzz_support.h"
#include "network/peer_packet_header.h"
#include "network/peer_packet_owner.h"
#include "multiplayer/peer_packet_session.h"

namespace {

using namespace zeq::network;
using Bytes = std::vector<uint8_t>;

struct Delivery {
    Bytes packet;
    int32_t sender = 0;
    uint8_t mode = 0;
};

class ScriptedOwner : public PeerPacketOwner {
public:
    int32_t own_slot() const override { return slot; }
    int64_t connection_status() const override { return 2; }
    bool in_room(int32_t) const override { return true; }
    void deliver(Bytes packet, int32_t sender_slot, uint8_t transfer_mode) override {
        ZEQ_FUZZ_CHECK(in_receive);
        delivered.push_back({std::move(packet), sender_slot, transfer_mode});
    }
    void end_connection(const std::string& message, bool remote) override { ended.push_back({message, remote}); }
    SendStatus send_reliably(const Bytes&, std::string&) override { return SendStatus::ok; }
    SendStatus send_unreliably(const Bytes&, std::string&) override { return SendStatus::ok; }
    void session_nonce_learned() override {}
    void peer_ready(int32_t) override {}

    int32_t slot = 2;
    bool in_receive = false;
    std::vector<Delivery> delivered;
    std::vector<std::pair<std::string, bool>> ended;
};

struct KnownMessage {
    uint32_t id;
    std::vector<size_t> pieces;  // fragment sizes; one entry: sent whole
    Bytes bytes;
};

Bytes pattern(size_t size, uint32_t seed) {
    Bytes out(size);
    uint32_t state = seed;
    for (auto& byte : out) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return out;
}

std::vector<KnownMessage> make_known() {
    std::vector<KnownMessage> known = {
        {10, {1}, {}},
        {11, {100, 150, 50}, {}},
        {12, {200, 200, 200, 200, 199}, {}},
        {13, {4000, 1000}, {}},
        // Same total and count as id 11, cut elsewhere: both under one id
        // cannot be told apart by the receiver, so it gets its own id.
        {14, {150, 100, 50}, {}},
    };
    uint32_t seed = 1;
    for (auto& message : known) {
        size_t total = 0;
        for (size_t piece : message.pieces) {
            total += piece;
        }
        message.bytes = pattern(total, seed++);
    }
    return known;
}

using FragmentKey = std::tuple<int32_t, uint32_t, uint16_t, uint32_t>;  // sender, id, count, total

// For made_of_sent_fragments: no fragment has just been received.
constexpr uint16_t kNoCurrentFragment = 0xFFFF;

struct Model {
    // Every fragment payload sent, by message and index.
    std::map<FragmentKey, std::map<uint16_t, std::set<Bytes>>> sent;
    // (sender, id) pairs that fuzzed packets may have touched.
    std::set<std::pair<int32_t, uint32_t>> tainted;
};

// True when `packet` is, index by index, fragments sent under `key`, with
// `current` (just received) at `current_index`.
bool made_of_sent_fragments(const Model& model, const FragmentKey& key, const Bytes& packet, uint16_t current_index,
                            const Bytes& current) {
    const auto found = model.sent.find(key);
    if (found == model.sent.end()) {
        return false;
    }
    const uint16_t count = std::get<2>(key);
    std::set<size_t> offsets = {0};  // where index i may begin
    for (uint16_t index = 0; index < count; ++index) {
        std::set<size_t> next;
        std::set<Bytes> candidates;
        if (index == current_index) {
            candidates.insert(current);
        } else {
            const auto pieces = found->second.find(index);
            if (pieces == found->second.end()) {
                return false;
            }
            candidates = pieces->second;
        }
        for (size_t offset : offsets) {
            for (const Bytes& piece : candidates) {
                if (offset + piece.size() <= packet.size() &&
                    std::equal(piece.begin(), piece.end(), packet.begin() + static_cast<std::ptrdiff_t>(offset))) {
                    next.insert(offset + piece.size());
                }
            }
        }
        offsets.swap(next);
        if (offsets.empty()) {
            return false;
        }
    }
    return offsets.count(packet.size()) == 1;
}

class Conversation {
public:
    Conversation()
        : session_(
              owner_, [this] { return now_; }, [this] { return random_; }) {}

    void run(zeq::fuzz::FuzzInput& input) {
        const uint8_t setup = input.byte();
        owner_.slot = (setup & 3) == 0 ? 1 : (setup & 3) + 1;  // 1 (host), 2, 3 or 4
        if (owner_.slot == 1) {
            random_ = input.u32();
            session_.start_hosting();
            ZEQ_FUZZ_CHECK(session_.session_nonce() != 0);
            nonces_[0] = session_.session_nonce();
        }
        for (int step = 0; step < 4096 && !input.empty(); ++step) {
            this->step(input);
            check_bounds();
        }
    }

private:
    uint64_t pick_nonce(uint8_t choice) const {
        switch (choice % 4) {
        case 0:
            return session_.session_nonce();
        case 1:
            return nonces_[0];
        case 2:
            return nonces_[1];
        default:
            return 0;
        }
    }

    void step(zeq::fuzz::FuzzInput& input) {
        switch (input.byte() % 10) {
        case 0: {  // a host announcement
            const int32_t sender = input.byte() % 6;
            const bool reliable = input.flag();
            PeerPacketHeader header;
            header.kind = kPeerPacketHostAnnouncement;
            header.transfer_mode = reliable ? kTransferReliable : kTransferUnreliable;
            header.total_length = 2;
            header.session_nonce = pick_nonce(input.byte() % 3 + 1);
            const uint64_t before = session_.session_nonce();
            receive(sender, build_peer_packet(header, reinterpret_cast<const uint8_t*>("{}"), 2), reliable);
            const bool taken = reliable && sender == 1 && owner_.slot != 1 && header.session_nonce != 0;
            ZEQ_FUZZ_CHECK(session_.session_nonce() == (taken ? header.session_nonce : before));
            break;
        }
        case 1:
        case 2: {  // one fragment of a known reliable message
            const KnownMessage& message = known_[input.byte() % known_.size()];
            const uint16_t index = static_cast<uint16_t>(input.byte() % message.pieces.size());
            const int32_t sender = input.byte() % 5 + 1;
            size_t offset = 0;
            for (uint16_t i = 0; i < index; ++i) {
                offset += message.pieces[i];
            }
            PeerPacketHeader header;
            header.kind = kPeerPacketData;
            header.transfer_mode = kTransferReliable;
            header.message_id = message.id;
            header.fragment_index = index;
            header.fragment_count = static_cast<uint16_t>(message.pieces.size());
            header.total_length = static_cast<uint32_t>(message.bytes.size());
            header.session_nonce = pick_nonce(input.byte());
            const Bytes piece(message.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                              message.bytes.begin() + static_cast<std::ptrdiff_t>(offset + message.pieces[index]));
            receive(sender, build_peer_packet(header, piece.data(), piece.size()), true);
            break;
        }
        case 3: {  // a whole unreliable (ordered or not) packet
            const int32_t sender = input.byte() % 5 + 1;
            PeerPacketHeader header;
            header.kind = kPeerPacketData;
            header.transfer_mode = input.flag() ? kTransferUnreliableOrdered : kTransferUnreliable;
            header.sequence = input.u16();
            header.message_id = input.byte();
            header.fragment_count = 1;
            const Bytes payload = input.short_bytes();
            header.total_length = static_cast<uint32_t>(payload.size());
            header.session_nonce = pick_nonce(input.byte());
            receive(sender, build_peer_packet(header, payload.data(), payload.size()), false);
            break;
        }
        case 4: {  // a packet from fuzzed header fields
            const int32_t sender = input.byte() % 6;
            PeerPacketHeader header;
            header.kind = input.byte() % 5;
            header.transfer_mode = input.byte() % 4;
            header.sequence = input.u32();
            header.message_id = input.flag() ? input.byte() % 24 : input.u16();  // % 24: the known ids
            header.fragment_index = input.u16() % 8;
            header.fragment_count = input.u16() % 8;
            header.total_length = input.flag() ? input.u32() : input.u16();
            header.session_nonce = pick_nonce(input.byte());
            const Bytes payload = input.short_bytes();
            const bool reliable = input.flag();
            receive(sender, build_peer_packet(header, payload.data(), payload.size()), reliable);
            break;
        }
        case 5: {  // raw bytes
            const int32_t sender = input.byte() % 6;
            const bool reliable = input.flag();
            receive(sender, input.short_bytes(), reliable);
            break;
        }
        case 6: {  // time passes; old partial messages go
            const uint16_t amount = input.u16();
            now_ += static_cast<int64_t>(amount) * 1000000;  // up to about 65 s
            session_.expire();
            break;
        }
        case 7: {  // a disconnect notice
            const int32_t sender = input.byte() % 3;
            PeerPacketHeader header;
            header.kind = kPeerPacketDisconnectNotice;
            header.transfer_mode = kTransferReliable;
            header.total_length = 2;
            header.session_nonce = pick_nonce(input.byte());
            const size_t ended_before = owner_.ended.size();
            const bool expect_end =
                sender == 1 && session_.session_nonce() != 0 && header.session_nonce == session_.session_nonce();
            receive(sender, build_peer_packet(header, reinterpret_cast<const uint8_t*>("{}"), 2), true);
            ZEQ_FUZZ_CHECK(owner_.ended.size() == ended_before + (expect_end ? 1 : 0));
            break;
        }
        case 8: {  // many first fragments at once: fills the bounds quickly
            const int32_t sender = input.byte() % 5 + 1;
            const size_t count = static_cast<size_t>(input.byte()) * 2;
            const uint32_t base_id = input.u16();
            const uint32_t total = input.u32() % kMaxPeerPacketBytes + 1;
            const uint64_t nonce = pick_nonce(input.byte());
            for (size_t i = 0; i < count; ++i) {
                PeerPacketHeader header;
                header.kind = kPeerPacketData;
                header.transfer_mode = kTransferReliable;
                header.message_id = base_id + static_cast<uint32_t>(i);
                header.fragment_count = 2;
                header.total_length = total;
                header.session_nonce = nonce;
                const uint8_t piece = static_cast<uint8_t>(i);
                receive(sender, build_peer_packet(header, &piece, 1), true);
                check_bounds();
            }
            break;
        }
        default:
            session_.reset();
            ZEQ_FUZZ_CHECK(session_.session_nonce() == 0);
            ZEQ_FUZZ_CHECK(session_.reassembly().partial_count() == 0);
            ZEQ_FUZZ_CHECK(session_.reassembly().reassembly_bytes() == 0);
            break;
        }
    }

    bool is_known(uint32_t id, const PeerPacketHeader& header) const {
        for (const KnownMessage& message : known_) {
            if (message.id == id && message.pieces.size() == header.fragment_count &&
                message.bytes.size() == header.total_length) {
                return true;
            }
        }
        return false;
    }

    void receive(int32_t sender, const Bytes& bytes, bool reliable) {
        PeerPacketHeader header;
        const bool parsed = read_peer_packet_header(bytes.data(), bytes.size(), header);
        Bytes payload;
        if (parsed) {
            payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(kPeerPacketHeaderBytes), bytes.end());
            if (header.kind == kPeerPacketData) {
                model_
                    .sent[FragmentKey{sender, header.message_id, header.fragment_count, header.total_length}]
                         [header.fragment_index]
                    .insert(payload);
                // A packet under a known id that the known messages would
                // not send taints that id for this sender.
                bool from_known = false;
                for (const KnownMessage& message : known_) {
                    if (message.id != header.message_id || message.pieces.size() != header.fragment_count ||
                        message.bytes.size() != header.total_length || header.fragment_index >= message.pieces.size()) {
                        continue;
                    }
                    size_t offset = 0;
                    for (uint16_t i = 0; i < header.fragment_index; ++i) {
                        offset += message.pieces[i];
                    }
                    from_known = payload.size() == message.pieces[header.fragment_index] &&
                                 std::equal(payload.begin(), payload.end(),
                                            message.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
                }
                if (!from_known) {
                    model_.tainted.insert({sender, header.message_id});
                }
            }
        }
        const uint32_t last_ordered = session_.ordered_sequences().last_accepted(sender);
        const size_t before = owner_.delivered.size();
        owner_.in_receive = true;
        session_.receive(sender, bytes.data(), bytes.size(), reliable);
        owner_.in_receive = false;
        if (parsed && header.kind == kPeerPacketHostAnnouncement) {
            // Learning the nonce replays the reliable data kept from before
            // it: every delivery is such a packet, whole, from its own sender.
            for (size_t index = before; index < owner_.delivered.size(); ++index) {
                const Delivery& replayed = owner_.delivered[index];
                ZEQ_FUZZ_CHECK(session_.session_nonce() != 0);
                ZEQ_FUZZ_CHECK(replayed.sender != owner_.slot && replayed.mode == kTransferReliable);
                ZEQ_FUZZ_CHECK(!replayed.packet.empty() && was_sent_whole(replayed.sender, replayed.packet));
            }
            return;
        }
        ZEQ_FUZZ_CHECK(owner_.delivered.size() <= before + 1);
        if (owner_.delivered.size() == before) {
            return;
        }
        // Something was delivered: it came from this packet and its sender.
        const Delivery& delivery = owner_.delivered.back();
        ZEQ_FUZZ_CHECK(parsed && header.kind == kPeerPacketData);
        ZEQ_FUZZ_CHECK(delivery.sender == sender && sender != owner_.slot);
        ZEQ_FUZZ_CHECK(session_.session_nonce() != 0 && header.session_nonce == session_.session_nonce());
        ZEQ_FUZZ_CHECK(delivery.mode == header.transfer_mode);
        ZEQ_FUZZ_CHECK(reliable == (delivery.mode == kTransferReliable));
        ZEQ_FUZZ_CHECK(!delivery.packet.empty() && delivery.packet.size() == header.total_length);
        if (delivery.mode == kTransferUnreliableOrdered) {
            ZEQ_FUZZ_CHECK(header.sequence > last_ordered);
        }
        if (header.fragment_count == 1) {
            ZEQ_FUZZ_CHECK(delivery.packet == payload);
            return;
        }
        ZEQ_FUZZ_CHECK(delivery.mode == kTransferReliable);
        const FragmentKey key{sender, header.message_id, header.fragment_count, header.total_length};
        ZEQ_FUZZ_CHECK(made_of_sent_fragments(model_, key, delivery.packet, header.fragment_index, payload));
        if (is_known(header.message_id, header) && model_.tainted.count({sender, header.message_id}) == 0) {
            for (const KnownMessage& message : known_) {
                if (message.id == header.message_id) {
                    ZEQ_FUZZ_CHECK(delivery.packet == message.bytes);
                }
            }
        }
    }

    // Whether `sender` sent every fragment of `packet` (one of each index,
    // in order) under one message.
    bool was_sent_whole(int32_t sender, const Bytes& packet) const {
        for (const auto& entry : model_.sent) {
            const FragmentKey& key = entry.first;
            if (std::get<0>(key) == sender && std::get<3>(key) == packet.size() &&
                made_of_sent_fragments(model_, key, packet, kNoCurrentFragment, Bytes())) {
                return true;
            }
        }
        return false;
    }

    void check_bounds() const {
        const PeerPacketReassembly& reassembly = session_.reassembly();
        ZEQ_FUZZ_CHECK(reassembly.partial_count() <= kMaxPartialMessages);
        ZEQ_FUZZ_CHECK(reassembly.reassembly_bytes() <= kMaxReassemblyBytes);
        ZEQ_FUZZ_CHECK(reassembly.partial_count() != 0 || reassembly.reassembly_bytes() == 0);
    }

    ScriptedOwner owner_;
    int64_t now_ = 1000;
    uint32_t random_ = 0;
    uint64_t nonces_[2] = {0x0123456789ABCDEFull, 0x1111111111111111ull};
    const std::vector<KnownMessage> known_ = make_known();
    Model model_;
    PeerPacketSession session_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zeq::fuzz::FuzzInput input(data, size);
    Conversation conversation;
    conversation.run(input);
    return 0;
}
