// Envelope encode and decode: a P2P envelope broadcast to the room, at three
// payload sizes. Bytes are the envelope's encoded size.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "network/data_plane_envelope.h"

namespace {

namespace net = zeq::network;

// Builds a broadcast P2P envelope carrying payload_bytes bytes of filler; no target slot is set
// because the route reaches the whole room.
net::DataPlaneEnvelope broadcast_envelope(size_t payload_bytes) {
    net::DataPlaneEnvelope envelope;
    envelope.message_kind = net::kMessageKindP2p;
    envelope.p2p_metadata = net::kP2pMetadataKtpv;
    envelope.route_kind = net::kRouteBroadcast;
    envelope.source_slot = 1;
    envelope.payload.assign(payload_bytes, 0xA5);
    return envelope;
}

void BM_EnvelopeEncode(benchmark::State& state) {
    const net::DataPlaneEnvelope envelope = broadcast_envelope(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> bytes;
    std::string error;
    // bytes is reused across iterations, so the buffer only has to grow on the first encode.
    for (auto _ : state) {
        if (!net::encode_envelope(envelope, bytes, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        // Keeps the compiler from dropping the encode as unused.
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    // Every iteration encodes the same envelope, so the last encoded size stands for each one.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_EnvelopeDecode(benchmark::State& state) {
    const net::DataPlaneEnvelope envelope = broadcast_envelope(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> bytes;
    std::string error;
    // Encodes once outside the timed loop, so only decoding is measured.
    if (!net::encode_envelope(envelope, bytes, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    net::DataPlaneEnvelope decoded;
    for (auto _ : state) {
        if (!net::decode_envelope(bytes, decoded, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(decoded.payload.data());
        benchmark::ClobberMemory();
    }
    // Compares the last decode with the source, so a decode that succeeds with wrong contents
    // marks the run as an error.
    if (decoded.payload != envelope.payload || decoded.p2p_metadata != net::kP2pMetadataKtpv) {
        state.SkipWithError("decoded envelope differs from the encoded one");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

}  // namespace

// Each Arg is a payload size in bytes, read back as state.range(0).
BENCHMARK(BM_EnvelopeEncode)->Arg(32)->Arg(1024)->Arg(32768);
BENCHMARK(BM_EnvelopeDecode)->Arg(32)->Arg(1024)->Arg(32768);
