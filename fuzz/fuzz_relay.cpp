// zeq-relay's side of the wire: the TCP stream (frames cut as the server
// cuts them, the handshake request first, then envelopes to route), relay
// tokens (raw, and with fuzzed claims signed by the relay's secret so that
// the claims parser is reached past the signature), and the datagrams
// (authentication requests and data).
//
// Cross-checks: whatever the relay accepts and answers must be accepted by
// the client's readers with the same slots and roster, and a routing
// decision never reaches the sender or a slot outside the roster.

#include <string>

#include "fuzz_support.h"
#include "network/data_plane_envelope.h"
#include "network/slot_metadata.h"
#include "network/tcp_handshake.h"
#include "network/udp_datagram.h"
#include "relay/frame_cutter.h"
#include "relay/handshake_json.h"
#include "relay/room_registry.h"
#include "relay/routing.h"
#include "relay/token_check.h"
#include "relay/udp_wire.h"
#include "relay_token/base64url.h"
#include "relay_token/hmac_sha256.h"
#include "relay_token/relay_token.h"

namespace {

using namespace zeq::relay;
namespace net = zeq::network;

const std::string kSecret = "fuzz-relay-secret";
constexpr uint64_t kNow = 1700000000000ull;
constexpr uint32_t kHandshakeFrameMaxBytes = 131072;  // as the server cuts the first frame
constexpr uint32_t kFrameMaxBytes = 65536;

void check_route(const uint8_t* data, size_t size, uint8_t sender, SlotMask roster) {
    const RouteDecision decision = route_envelope(data, size, sender, roster);
    if (decision.verdict != RouteVerdict::forward) {
        ZEQ_FUZZ_CHECK(decision.recipients == 0);
        return;
    }
    ZEQ_FUZZ_CHECK((decision.recipients & ~roster) == 0);
    ZEQ_FUZZ_CHECK((decision.recipients & slot_bit(sender)) == 0);
    ZEQ_FUZZ_CHECK(slot_bit(sender) != 0);
    net::DataPlaneEnvelope envelope;
    std::string error;
    ZEQ_FUZZ_CHECK(net::decode_envelope(data, size, envelope, error));
    ZEQ_FUZZ_CHECK(envelope.source_slot == sender);
}

// A token for `payload` as the relay's secret would sign it.
std::string sign_payload(const std::vector<uint8_t>& payload) {
    const std::string signed_part = "zeq1." + base64url_encode(payload.data(), payload.size());
    HmacSha256Digest digest{};
    ZEQ_FUZZ_CHECK(hmac_sha256(reinterpret_cast<const uint8_t*>(kSecret.data()), kSecret.size(),
                               reinterpret_cast<const uint8_t*>(signed_part.data()), signed_part.size(), digest));
    return signed_part + "." + base64url_encode(digest.data(), digest.size());
}

// An admitted player joins; the acknowledgements the relay then builds must
// read back on the client side with the same slots and roster.
void join_and_acknowledge(const RelayTokenClaims& claims) {
    ZEQ_FUZZ_CHECK(relay_claims_are_valid(claims));
    RoomRegistry registry(RegistryLimits{});
    RoomRegistry::Joined joined;
    std::string reason;
    if (!registry.join(claims, 1, joined, reason)) {
        ZEQ_FUZZ_CHECK(!reason.empty());
        return;
    }
    ZEQ_FUZZ_CHECK(joined.slot == roster_slot_of(claims.roster, claims.player_id));
    std::string json;
    ZEQ_FUZZ_CHECK(build_handshake_ack(joined.slot, joined.room->roster, json));
    net::TcpAcknowledgement tcp_ack;
    std::string error;
    ZEQ_FUZZ_CHECK(net::read_tcp_acknowledgement(std::vector<uint8_t>(json.begin(), json.end()), tcp_ack, error));
    ZEQ_FUZZ_CHECK(tcp_ack.selected_version == 1 && tcp_ack.player_slot == joined.slot && tcp_ack.host_slot == 1);
    ZEQ_FUZZ_CHECK(tcp_ack.roster.size() == joined.room->roster.size());
    for (size_t i = 0; i < tcp_ack.roster.size(); ++i) {
        ZEQ_FUZZ_CHECK(tcp_ack.roster[i].player_id == joined.room->roster[i].player_id &&
                       tcp_ack.roster[i].slot == joined.room->roster[i].slot);
    }

    UdpAuthReply reply;
    reply.session.fill(7);
    reply.payload_limit = 1200;
    reply.with_slots = true;
    reply.version = 1;
    reply.player_slot = joined.slot;
    reply.roster = joined.room->roster;
    const std::vector<uint8_t> datagram = build_udp_auth_ack(reply);
    ZEQ_FUZZ_CHECK(datagram.size() == udp_auth_ack_size(reply.roster));
    ZEQ_FUZZ_CHECK(datagram.size() <= kUdpAckMaxBytes);  // admitted tokens always fit
    net::UdpAuthAcknowledgement udp_ack;
    ZEQ_FUZZ_CHECK(net::read_udp_auth_acknowledgement(datagram.data(), datagram.size(), 1, udp_ack, error));
    ZEQ_FUZZ_CHECK(udp_ack.player_slot == joined.slot && udp_ack.roster == tcp_ack.roster);
}

void admit(const std::string& token) {
    RelayTokenClaims claims;
    std::string reason;
    if (admit_relay_token(token, kSecret, kNow, claims, reason)) {
        ZEQ_FUZZ_CHECK(claims.expires_at_unix_ms > kNow);
        join_and_acknowledge(claims);
    } else {
        ZEQ_FUZZ_CHECK(!reason.empty() && claims.room_id.empty() && claims.roster.empty());
        ZEQ_FUZZ_CHECK(reason.find(kSecret) == std::string::npos);
    }
}

// The TCP stream of one connection, cut and handled as the server does.
void tcp_stream(const std::vector<uint8_t>& input, uint8_t sender, SlotMask roster) {
    size_t offset = 0;
    bool handshake = true;
    for (;;) {
        size_t payload_offset = 0;
        size_t payload_size = 0;
        const FrameCut cut = cut_frame(input, offset, handshake ? kHandshakeFrameMaxBytes : kFrameMaxBytes,
                                       payload_offset, payload_size);
        if (cut != FrameCut::frame) {
            return;
        }
        ZEQ_FUZZ_CHECK(payload_offset == offset + kFrameHeaderBytes && payload_size >= 1);
        ZEQ_FUZZ_CHECK(payload_offset + payload_size <= input.size());
        offset = payload_offset + payload_size;
        if (handshake) {
            std::string token;
            std::string reason;
            if (!read_handshake_request(input.data() + payload_offset, payload_size, token, reason)) {
                ZEQ_FUZZ_CHECK(!reason.empty() && token.empty());
                return;  // rejected
            }
            ZEQ_FUZZ_CHECK(!token.empty());
            admit(token);
            handshake = false;  // carry on as if it had been let in
        } else {
            check_route(input.data() + payload_offset, payload_size, sender, roster);
        }
    }
}

void datagram(const std::vector<uint8_t>& input, uint8_t sender, SlotMask roster) {
    UdpAuthRequest request;
    if (parse_udp_auth_request(input.data(), input.size(), request)) {
        ZEQ_FUZZ_CHECK(!request.token.empty());
        ZEQ_FUZZ_CHECK(net::kUdpDataPrefixBytes + request.token.size() + (request.has_version ? 1 : 0) == input.size());
        // The client builds the very same request from the token.
        std::vector<uint8_t> rebuilt;
        std::string error;
        if (!request.has_version || request.version != 0) {
            ZEQ_FUZZ_CHECK(net::build_udp_auth_request(request.token, request.version, rebuilt, error));
            ZEQ_FUZZ_CHECK(rebuilt == input);
        }
        admit(request.token);
    }
    SessionId session{};
    size_t payload_offset = 0;
    if (parse_udp_data(input.data(), input.size(), session, payload_offset)) {
        ZEQ_FUZZ_CHECK(payload_offset == net::kUdpDataPrefixBytes + kSessionIdBytes);
        ZEQ_FUZZ_CHECK(payload_offset < input.size());
        check_route(input.data() + payload_offset, input.size() - payload_offset, sender, roster);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zeq::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const uint8_t sender = in.byte() % 66;  // 0 and 65 are no slot
    const SlotMask roster = (static_cast<SlotMask>(in.u32()) << 32) | in.u32() | slot_bit(1);
    const std::vector<uint8_t> rest = in.rest();
    switch (mode % 5) {
    case 0:
        tcp_stream(rest, sender, roster);
        break;
    case 1:
        admit(sign_payload(rest));  // fuzzed claims with a good signature
        break;
    case 2:
        admit(std::string(rest.begin(), rest.end()));
        break;
    case 3:
        datagram(rest, sender, roster);
        break;
    default:
        check_route(rest.data(), rest.size(), sender, roster);
        break;
    }
    return 0;
}
