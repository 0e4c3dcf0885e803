#pragma once

#include "network/network_transport.h"

namespace zeq::network {

// True when both transports were told the same: envelope version, own slot,
// host slot, and the same roster (every TCP entry found on the UDP side, the
// same number of entries on each).
bool slot_metadata_match(const NetworkTransport& tcp, const NetworkTransport& udp);

}  // namespace zeq::network
