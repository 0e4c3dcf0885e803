/*
 * Turns an application id from text into a number and picks the id an attach uses. A nonzero
 * configured value wins; otherwise the command-line forms are scanned left to right, then two
 * environment variables are tried in turn, and 0 means none was found. Every candidate goes
 * through the same parse_app_id check, so a malformed value never ends the search early.
 */
#include "adapter/app_id.h"

#include <cstdlib>

namespace zeq::adapter {
namespace {

constexpr const char* kAppIdOption = "--zeq-app-id";
constexpr const char* kLegacyAppIdOption = "--drovo-app-id";
constexpr const char* kJoinedAppIdPrefix = "--zeq-app-id=";
constexpr const char* kAppIdVariables[] = {"VANTREL_APP_ID", "ZEQ_APP_ID"};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::optional<uint32_t> parse_app_id(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // Base 10 only: "0x10" stops at the 'x' and fails the end check below, while "  42" gives 42
    // because leading blanks are skipped.
    const unsigned long long value = std::strtoull(begin, &end, 10);
    // An embedded NUL stops the conversion early and so fails the end check.
    if (end == begin || end != begin + text.size()) {
        return std::nullopt;
    }
    // Zero is refused because 0 already means no id to callers. "4294967296" is over the range,
    // and "-1" wraps to the largest unsigned value, so both are refused here.
    if (value < 1 || value > 4294967295ULL) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

uint32_t resolve_app_id(uint32_t configured, const EngineEnvironment* environment) {
    if (configured != 0) {
        return configured;
    }
    if (environment == nullptr) {
        return 0;
    }
    const std::vector<std::string> args = environment->command_line_args();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == kAppIdOption || arg == kLegacyAppIdOption) {
            // An invalid value is skipped; it is examined as an option in its turn.
            if (i + 1 < args.size()) {
                if (auto id = parse_app_id(args[i + 1])) {
                    return *id;
                }
            }
        } else if (starts_with(arg, kJoinedAppIdPrefix)) {
            // For "--zeq-app-id=77" the text after the 13-character prefix, "77", is parsed; a
            // bare "--zeq-app-id=" leaves an empty string, which fails.
            if (auto id = parse_app_id(arg.substr(std::string(kJoinedAppIdPrefix).size()))) {
                return *id;
            }
        }
    }
    // Reached only when no command-line form gave a valid id; the first listed variable is tried
    // before the second.
    for (const char* name : kAppIdVariables) {
        if (auto id = parse_app_id(environment->environment_variable(name))) {
            return *id;
        }
    }
    return 0;
}

}  // namespace zeq::adapter
