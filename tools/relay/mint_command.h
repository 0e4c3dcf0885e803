#pragma once

// `zeq-relay mint`: a token for one player of a room, for tests and for
// people who run rooms of their own.

#include <cstdint>
#include <string>

#include "relay/relay_config.h"

namespace zeq::relay {

// Mints the token of `request`, valid for its time to live from `now_unix_ms`.
// Refuses claims the relay itself would turn away (a roster too large for a
// datagram acknowledgement included).
bool mint_for_request(const MintRequest& request, const std::string& secret, uint64_t now_unix_ms, std::string& token,
                      std::string& error);

}  // namespace zeq::relay
