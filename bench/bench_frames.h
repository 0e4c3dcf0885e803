#pragma once

// The frame both forwarding benchmarks move: one P2P envelope with a 1 KiB
// payload from slot 1, routed directly to slot 2, and the window that bounds
// how many frames are on their way at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/data_plane_envelope.h"

namespace zeq::bench {

inline constexpr size_t kForwardPayloadBytes = 1024;
inline constexpr uint64_t kForwardWindowFrames = 64;

inline bool forward_frame(std::vector<uint8_t>& bytes, std::string& error) {
    network::DataPlaneEnvelope envelope;
    envelope.message_kind = network::kMessageKindP2p;
    envelope.p2p_metadata = network::kP2pMetadataKtpv;
    envelope.route_kind = network::kRouteDirect;
    envelope.source_slot = 1;
    envelope.target_slot = 2;
    envelope.payload.assign(kForwardPayloadBytes, 0x5A);
    return network::encode_envelope(envelope, bytes, error);
}

}  // namespace zeq::bench
