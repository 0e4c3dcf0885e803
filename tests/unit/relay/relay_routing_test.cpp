// The relay's routing rules, without sockets: which slots get an envelope.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/data_plane_envelope.h"
#include "relay/routing.h"

namespace zeq::relay {
namespace {

namespace net = zeq::network;

// The room of these tests: slots 1, 2, 3 and 5 are on the roster, 4 is not.
const SlotMask kRoster = slot_bit(1) | slot_bit(2) | slot_bit(3) | slot_bit(5);

// Tests route_envelope, which takes encoded envelope bytes, the sender's slot and a roster mask,
// and returns a verdict and a recipients mask. Each test builds DataPlaneEnvelope values, encodes
// them with encode_envelope and reads the decision. The tests cover, in turn: the slot set for
// each route kind, messages of other kinds and keepalives, forged sources, bytes that are no
// envelope, and a sweep showing that recipients stay inside the roster and exclude the sender. The
// expectations treat slot 1 as the host: the host route always lands there. The helpers build one
// mask bit per listed slot, so duplicates in a list change nothing.
SlotMask slots(std::initializer_list<uint8_t> list) {
    SlotMask mask = 0;
    for (uint8_t slot : list) {
        mask |= slot_bit(slot);
    }
    return mask;
}

// target and mask default to 0, and the routes that ignore them leave them so. The two-byte
// payload is not a peer packet, since routing reads only the envelope.
net::DataPlaneEnvelope peer_envelope(uint8_t source, uint8_t route, uint8_t target = 0, uint64_t mask = 0) {
    net::DataPlaneEnvelope envelope;
    envelope.message_kind = net::kMessageKindP2p;
    envelope.p2p_metadata = net::kP2pMetadataKtpv;
    envelope.route_kind = route;
    envelope.source_slot = source;
    envelope.target_slot = target;
    envelope.target_mask = mask;
    envelope.payload = {'h', 'i'};
    return envelope;
}

// A failed encode fails the test but still returns the bytes produced.
std::vector<uint8_t> encoded(const net::DataPlaneEnvelope& envelope) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(net::encode_envelope(envelope, bytes, error)) << error;
    return bytes;
}

// Defaults to kRoster, so most calls name only the bytes and the sender.
RouteDecision route(const std::vector<uint8_t>& bytes, uint8_t sender, SlotMask roster = kRoster) {
    return route_envelope(bytes.data(), bytes.size(), sender, roster);
}

// Each route kind's recipients are the roster minus the sender, narrowed by the route. Trace:
// broadcast from 3 is {1,2,3,5} minus 3, giving {1,2,5}. A mask of {1,4,6,64} sent by 2 keeps only
// roster slot 1. A mask of every bit sent by 5 leaves {1,2,3}.
TEST(RelayRouting, EachRouteKindReachesExactlyItsSlots) {
    struct Case {
        const char* name;
        uint8_t sender;
        net::DataPlaneEnvelope envelope;
        SlotMask expected;
    };
    // All 64 bits set, including those of slots off the roster, which routing must drop.
    const uint64_t all_bits = ~uint64_t{0};
    const std::vector<Case> cases = {
        {"host route from a guest", 2, peer_envelope(2, net::kRouteRoomHost), slots({1})},
        {"host route from the host itself", 1, peer_envelope(1, net::kRouteRoomHost), 0},
        {"broadcast from a guest", 3, peer_envelope(3, net::kRouteBroadcast), slots({1, 2, 5})},
        {"broadcast from the host", 1, peer_envelope(1, net::kRouteBroadcast), slots({2, 3, 5})},
        {"direct to a guest", 1, peer_envelope(1, net::kRouteDirect, 5), slots({5})},
        {"direct to the host", 5, peer_envelope(5, net::kRouteDirect, 1), slots({1})},
        {"direct to a slot off the roster", 1, peer_envelope(1, net::kRouteDirect, 4), 0},
        {"direct to oneself", 2, peer_envelope(2, net::kRouteDirect, 2), 0},
        {"mask of two guests", 1, peer_envelope(1, net::kRouteTargetMask, 0, slots({3, 5})), slots({3, 5})},
        {"mask with off-roster bits", 2, peer_envelope(2, net::kRouteTargetMask, 0, slots({1, 4, 6, 64})), slots({1})},
        {"mask of every bit", 5, peer_envelope(5, net::kRouteTargetMask, 0, all_bits), slots({1, 2, 3})},
        {"mask of the sender only", 3, peer_envelope(3, net::kRouteTargetMask, 0, slots({3})), 0},
    };
    // A route that reaches nobody still has the forward verdict; only recipients is empty.
    for (const Case& c : cases) {
        const RouteDecision decision = route(encoded(c.envelope), c.sender);
        EXPECT_EQ(decision.verdict, RouteVerdict::forward) << c.name;
        EXPECT_EQ(decision.recipients, c.expected) << c.name;
    }
}

TEST(RelayRouting, EveryKindOfMessageIsForwardedButTheKeepalive) {
    net::DataPlaneEnvelope custom;
    custom.message_kind = net::kMessageKindCustom;
    custom.custom_type = "chat";
    custom.route_kind = net::kRouteBroadcast;
    custom.source_slot = 2;
    // A custom broadcast from 2 reaches the other roster slots, just as a P2P broadcast would.
    EXPECT_EQ(route(encoded(custom), 2).recipients, slots({1, 3, 5}));

    net::DataPlaneEnvelope fragment = peer_envelope(2, net::kRouteDirect, 3);
    fragment.flags = net::kEnvelopeFlagFragment;
    fragment.has_fragment = true;
    fragment.fragment_count = 2;
    fragment.fragment_total_length = 4;
    // Fragment fields do not change routing: the direct target 3 is the only recipient.
    EXPECT_EQ(route(encoded(fragment), 2).recipients, slots({3}));

    // The transport keepalive: message kind 11 on the host route, flag 1,
    // the JSON payload players send. Accepted, forwarded to nobody, even on
    // another route.
    net::DataPlaneEnvelope keepalive;
    keepalive.flags = net::kEnvelopeFlagKeepalive;
    keepalive.message_kind = net::kMessageKindKeepalive;
    keepalive.route_kind = net::kRouteRoomHost;
    keepalive.source_slot = 3;
    const std::string text = R"({"transport":"tcp"})";
    keepalive.payload.assign(text.begin(), text.end());
    // The keepalive verdict and empty recipients hold whichever route kind the keepalive names.
    for (uint8_t route_kind : {net::kRouteRoomHost, net::kRouteBroadcast}) {
        keepalive.route_kind = route_kind;
        const RouteDecision decision = route(encoded(keepalive), 3);
        EXPECT_EQ(decision.verdict, RouteVerdict::keepalive);
        EXPECT_EQ(decision.recipients, 0u);
    }
}

TEST(RelayRouting, ForgedSourcesAreDropped) {
    // A guest speaking as the host, as another guest, as slot 0 and as a
    // keepalive of another player: never forwarded.
    EXPECT_EQ(route(encoded(peer_envelope(1, net::kRouteBroadcast)), 2).verdict, RouteVerdict::forged_source);
    // Slot 2 sends as 5, another guest on the roster, using a direct route to 3.
    EXPECT_EQ(route(encoded(peer_envelope(5, net::kRouteDirect, 3)), 2).verdict, RouteVerdict::forged_source);
    // A source slot of 0 is refused even on the host route.
    EXPECT_EQ(route(encoded(peer_envelope(0, net::kRouteRoomHost)), 2).verdict, RouteVerdict::forged_source);
    // A keepalive naming slot 3 but arriving from 2 gets forged_source, not keepalive: the source
    // check comes first.
    net::DataPlaneEnvelope keepalive;
    keepalive.message_kind = net::kMessageKindKeepalive;
    keepalive.route_kind = net::kRouteRoomHost;
    keepalive.source_slot = 3;
    const RouteDecision decision = route(encoded(keepalive), 2);
    EXPECT_EQ(decision.verdict, RouteVerdict::forged_source);
    EXPECT_EQ(decision.recipients, 0u);
}

// Each case must be refused as undecodable with no recipients; the trailing comments name what
// each byte array breaks.
TEST(RelayRouting, BytesThatAreNoEnvelopeAreDropped) {
    const std::vector<std::vector<uint8_t>> cases = {
        {},
        {0x00, 0x01, 0x01},                          // base header cut short
        {0x00, 0x01, 0x01, 0x02},                    // P2P metadata missing
        {0x00, 0x01, 0x04, 0x02, 0, 0, 0, 0},        // route kind 4
        {0x00, 0x01, 0x02, 0x02, 0x41, 0, 0, 0, 0},  // direct to slot 65
        {0x00, 0x1a, 0x01, 0x02},                    // message kind 26
        {0x04, 0x0b, 0x00, 0x02},                    // flag bit 2
    };
    for (const std::vector<uint8_t>& bytes : cases) {
        const RouteDecision decision = route(bytes, 2);
        // Streams the length so a failure shows which case it was.
        EXPECT_EQ(decision.verdict, RouteVerdict::undecodable) << bytes.size();
        EXPECT_EQ(decision.recipients, 0u);
    }
}

TEST(RelayRouting, NothingLeavesTheRosterFromAnySender) {
    // Whatever any roster member sends on any route, recipients stay inside
    // the roster and never include the sender.
    const std::vector<net::DataPlaneEnvelope> shapes = {
        peer_envelope(0, net::kRouteRoomHost), peer_envelope(0, net::kRouteBroadcast),
        peer_envelope(0, net::kRouteDirect, 4), peer_envelope(0, net::kRouteDirect, 64),
        peer_envelope(0, net::kRouteTargetMask, 0, ~uint64_t{0})};
    for (uint8_t sender : {1, 2, 3, 5}) {
        // Taken by value, so each sender edits its own copy of the shape and the next sender
        // starts clean.
        for (net::DataPlaneEnvelope envelope : shapes) {
            envelope.source_slot = sender;
            const RouteDecision decision = route(encoded(envelope), sender);
            // No bit outside the roster: direct to slot 4 or 64 and a full mask must not reach
            // off-roster slots.
            EXPECT_EQ(decision.recipients & ~kRoster, 0u);
            EXPECT_EQ(decision.recipients & slot_bit(sender), 0u);
        }
    }
    // A one-player room forwards nothing at all.
    EXPECT_EQ(route(encoded(peer_envelope(1, net::kRouteBroadcast)), 1, slots({1})).recipients, 0u);
}

}  // namespace
}  // namespace zeq::relay
