#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeq::soak {

struct SoakOptions {
    int seconds = 600;   // SOAK_SECONDS, or --seconds
    uint64_t seed = 0;   // --seed; otherwise from the clock (printed, so a run can be repeated)
    bool seed_given = false;
    bool help = false;
};

// `args` without the program name; `seconds_variable` is SOAK_SECONDS or null.
bool parse_soak_options(const std::vector<std::string>& args, const char* seconds_variable,
                        SoakOptions& options, std::string& error);

const char* soak_usage();

}  // namespace zeq::soak
