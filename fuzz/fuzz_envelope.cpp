// DataPlaneEnvelope V1 decoding. The format has one byte form per envelope
// (every field the kind and route carry is written exactly as read, and the
// payload is the rest), so whatever decodes must encode back to the very
// bytes it came from.

#include <string>

#include "fuzz_support.h"
#include "network/data_plane_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zeq::network;
    DataPlaneEnvelope envelope;
    std::string error;
    if (!decode_envelope(data, size, envelope, error)) {
        ZEQ_FUZZ_CHECK(!error.empty());
        return 0;
    }
    std::string check_error;
    ZEQ_FUZZ_CHECK(validate_envelope(envelope, check_error));
    std::vector<uint8_t> encoded;
    ZEQ_FUZZ_CHECK(encode_envelope(envelope, encoded, error));
    ZEQ_FUZZ_CHECK(encoded.size() == size);
    ZEQ_FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), data));
    ZEQ_FUZZ_CHECK(envelope.payload.size() <= size);
    return 0;
}
