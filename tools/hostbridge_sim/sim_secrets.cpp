/*
 * Compares a presented secret with the expected one. A difference in length is refused at once,
 * and equal-length bytes go to the relay library's constant-time comparison.
 */
#include "hostbridge_sim/sim_secrets.h"

#include <cstdint>

#include "relay_token/hmac_sha256.h"

namespace zeq::hostbridge_sim {

bool same_secret(const std::string& presented, const std::string& expected) {
    if (presented.size() != expected.size()) {
        return false;
    }
    return zeq::relay::constant_time_equal(reinterpret_cast<const uint8_t*>(presented.data()),
                                           reinterpret_cast<const uint8_t*>(expected.data()), expected.size());
}

}  // namespace zeq::hostbridge_sim
