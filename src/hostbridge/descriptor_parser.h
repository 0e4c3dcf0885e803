#pragma once

#include <string>

#include "hostbridge/hosted_types.h"

namespace zeq::hostbridge {

// Reads the data-plane descriptor JSON. Clears `descriptor` and `error`
// first; on failure `error` is one of "UNSUPPORTED_DATA_PLANE_DESCRIPTOR_VERSION",
// "INVALID_DATA_PLANE_DESCRIPTOR", "TCP_DATA_PLANE_UNAVAILABLE" or
// "UDP_DATA_PLANE_UNAVAILABLE" (the first failing check in document order
// decides). The room fields stay empty: the session fills them.
bool parse_data_plane_descriptor(const std::string& json, DataPlaneDescriptor& descriptor, std::string& error);

}  // namespace zeq::hostbridge
