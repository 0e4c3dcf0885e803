// The data-plane descriptor JSON that the hosted session hands over. A
// descriptor that is accepted must describe two usable endpoints; one that is
// refused must say why with one of its four codes.

#include <string>

#include "fuzz_support.h"
#include "hostbridge/descriptor_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zeq::hostbridge;
    const std::string json(reinterpret_cast<const char*>(data), size);
    DataPlaneDescriptor descriptor;
    std::string error;
    if (!parse_data_plane_descriptor(json, descriptor, error)) {
        ZEQ_FUZZ_CHECK(error == "UNSUPPORTED_DATA_PLANE_DESCRIPTOR_VERSION" ||
                       error == "INVALID_DATA_PLANE_DESCRIPTOR" || error == "TCP_DATA_PLANE_UNAVAILABLE" ||
                       error == "UDP_DATA_PLANE_UNAVAILABLE");
        return 0;
    }
    ZEQ_FUZZ_CHECK(error.empty());
    ZEQ_FUZZ_CHECK(!descriptor.tcp.token.empty() && descriptor.udp.token == descriptor.tcp.token);
    ZEQ_FUZZ_CHECK(!descriptor.tcp.host.empty() && !descriptor.udp.host.empty());
    ZEQ_FUZZ_CHECK(descriptor.tcp.port != 0 && descriptor.udp.port != 0);
    ZEQ_FUZZ_CHECK(descriptor.tcp.frame_max_bytes != 0 && descriptor.udp.payload_max_bytes != 0);
    ZEQ_FUZZ_CHECK(descriptor.tcp.expires_at_unix_ms != 0);
    return 0;
}
