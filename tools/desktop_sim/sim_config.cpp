/*
 * Holds the table of known capability flags and turns a command-line capability list into the set
 * of granted field numbers. capability_names and all_capabilities expose the table, and
 * parse_capability_list matches each comma-separated name against its option names.
 */
#include "desktop_sim/sim_config.h"

namespace zeq::desktop_sim {
namespace {

// Keep entries in ascending field-number order, as capability_names promises that order and
// capability results list flags in it.
const CapabilityName kNames[] = {
    {1, "achievements", "achievements"},        {3, "user_context", "userContext"},
    {4, "hosted_bootstrap", "hostedBootstrap"}, {6, "anti_addiction", "antiAddiction"},
    {7, "lying_bottle", "lyingBottle"},         {8, "cloud_archive", "cloudArchive"},
    {9, "leaderboard", "leaderboard"},          {10, "share", "share"},
};

// Strips only spaces and tabs; an all-blank string becomes empty.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

const CapabilityName* capability_names(size_t& count) {
    count = sizeof(kNames) / sizeof(kNames[0]);
    return kNames;
}

CapabilitySet all_capabilities() {
    CapabilitySet set;
    for (const auto& name : kNames) {
        set.insert(name.field_number);
    }
    return set;
}

bool parse_capability_list(const std::string& text, CapabilitySet& out, std::string& error) {
    const std::string whole = trimmed(text);
    if (whole == "none") {
        out.clear();
        return true;
    }
    if (whole == "all") {
        out = all_capabilities();
        return true;
    }
    // Names collect into a temporary set so that out is untouched on failure; " achievements ,
    // share" gives {1, 10}, and a repeated name adds nothing.
    CapabilitySet result;
    size_t start = 0;
    for (;;) {
        const size_t comma = whole.find(',', start);
        const std::string name =
            trimmed(whole.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        bool known = false;
        for (const auto& entry : kNames) {
            if (name == entry.option_name) {
                result.insert(entry.field_number);
                known = true;
            }
        }
        if (!known) {
            // An empty item, as in "share," or an empty text, is reported separately from an
            // unknown name.
            error = name.empty() ? "empty capability name in \"" + text + "\"" : "unknown capability \"" + name + "\"";
            return false;
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    out = result;
    return true;
}

}  // namespace zeq::desktop_sim
