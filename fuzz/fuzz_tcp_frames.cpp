// Cutting the TCP data-plane stream into frames (4-byte big-endian length,
// then the payload). The first two input bytes pick the negotiated limit;
// the rest is what the socket delivered, fed in pieces as a stream arrives.
// Whatever comes out, headers put back in front of the frames must give the
// consumed bytes exactly.

#include "fuzz_support.h"
#include "network/big_endian.h"
#include "network/tcp_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zeq::network;
    zeq::fuzz::FuzzInput input(data, size);
    const uint32_t limit = input.u16();  // 0 refuses every frame
    const std::vector<uint8_t> stream = input.rest();

    // The whole stream at once.
    std::vector<std::vector<uint8_t>> frames;
    size_t consumed = 0;
    const bool ok = cut_tcp_frames(stream, limit, frames, consumed);
    ZEQ_FUZZ_CHECK(consumed <= stream.size());
    std::vector<uint8_t> rebuilt;
    for (const auto& frame : frames) {
        ZEQ_FUZZ_CHECK(!frame.empty() && frame.size() <= limit);
        append_u32(rebuilt, static_cast<uint32_t>(frame.size()));
        rebuilt.insert(rebuilt.end(), frame.begin(), frame.end());
    }
    ZEQ_FUZZ_CHECK(rebuilt.size() == consumed);
    ZEQ_FUZZ_CHECK(std::equal(rebuilt.begin(), rebuilt.end(), stream.begin()));
    if (ok) {
        // What is left is a frame still arriving.
        const size_t left = stream.size() - consumed;
        ZEQ_FUZZ_CHECK(left < kTcpFrameHeaderBytes || read_u32(stream.data() + consumed) > left - kTcpFrameHeaderBytes);
    }

    // The same bytes arriving in pieces of 7, the buffer kept between cuts as
    // the transport keeps it, must give the same frames.
    std::vector<uint8_t> buffer;
    std::vector<std::vector<uint8_t>> piecewise;
    bool piece_ok = true;
    for (size_t at = 0; at < stream.size() && piece_ok; at += 7) {
        const size_t end = at + 7 < stream.size() ? at + 7 : stream.size();
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                      stream.begin() + static_cast<std::ptrdiff_t>(end));
        size_t used = 0;
        piece_ok = cut_tcp_frames(buffer, limit, piecewise, used);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    }
    ZEQ_FUZZ_CHECK(piece_ok == ok);
    ZEQ_FUZZ_CHECK(piecewise == frames);
    return 0;
}
