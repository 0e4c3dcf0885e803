#include "relay/routing.h"

#include <string>

#include "network/data_plane_envelope.h"

namespace zeq::relay {
namespace {

namespace net = zeq::network;

SlotMask addressed_slots(const net::EnvelopeHeader& envelope, SlotMask roster) {
    switch (envelope.route_kind) {
    case net::kRouteRoomHost:
        return slot_bit(1);
    case net::kRouteBroadcast:
        return roster;
    case net::kRouteDirect:
        return slot_bit(envelope.target_slot);
    case net::kRouteTargetMask:
        return envelope.target_mask;
    default:
        return 0;  // the decoder lets no other route kind through
    }
}

}  // namespace

RouteDecision route_envelope(const uint8_t* data, size_t size, uint8_t sender_slot, SlotMask roster) {
    RouteDecision decision;
    net::EnvelopeHeader envelope;
    std::string error;
    size_t payload_offset = 0;
    // The payload goes on unchanged and unread: only the header is taken apart.
    if (data == nullptr || !net::read_envelope_header(data, size, envelope, payload_offset, error)) {
        decision.verdict = RouteVerdict::undecodable;
        return decision;
    }
    decision.message_kind = envelope.message_kind;
    decision.payload_offset = payload_offset;
    // Receivers trust the source slot to tell who spoke; a player may only
    // ever speak as itself.
    if (envelope.source_slot != sender_slot || slot_bit(sender_slot) == 0) {
        decision.verdict = RouteVerdict::forged_source;
        return decision;
    }
    if (envelope.message_kind == net::kMessageKindKeepalive) {
        decision.verdict = RouteVerdict::keepalive;
        return decision;
    }
    decision.verdict = RouteVerdict::forward;
    decision.recipients = addressed_slots(envelope, roster) & roster & ~slot_bit(sender_slot);
    return decision;
}

}  // namespace zeq::relay
