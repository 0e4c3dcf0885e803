#pragma once

#include <string>

namespace zeq::hostbridge_sim {

// Compares a secret or a ticket that a client presents with the one the
// bridge holds, in time that does not depend on where they differ, so that
// a client cannot find a secret byte by byte from how fast it is refused.
// Only the length may show: the bridge's tickets and secrets are of a fixed
// form, and a different length is refused at once.
bool same_secret(const std::string& presented, const std::string& expected);

}  // namespace zeq::hostbridge_sim
