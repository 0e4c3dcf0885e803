// Desktop JSON too deep for the engine's recursive parser never reaches it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/json_depth.h"

namespace zeq::adapter {
namespace {

std::string repeat(const std::string& part, size_t times) {
    std::string out;
    // Reserving up front spares the repeated reallocations in the 100000-character cases.
    out.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i) {
        out += part;
    }
    return out;
}

// Opens depth levels, then closes them all; for example, depth 2 gives "[[]]".
std::string nested_arrays(size_t depth) { return repeat("[", depth) + repeat("]", depth); }

TEST(JsonNesting, DepthCountsArraysAndObjectsOutsideStrings) {
    struct Case {
        const char* name;
        std::string text;
        bool within;
    };
    // Only nesting is measured here, so text that is not JSON passes. Each "{"a":[" opens two
    // levels, so 257 of them reach 514. Repeated "[[]]," never goes deeper than 2. In the
    // escaped-backslash case, the string ends after a\\, so its openers plus the outer "[" come to
    // one beyond the limit.
    const Case cases[] = {
        {"flat object", R"({"a":1,"b":[1,2,{"c":null}]})", true},
        {"not JSON at all", "hello", true},  // the parser's to refuse
        {"arrays at the limit", nested_arrays(kMaxJsonNesting), true},
        {"arrays one beyond", nested_arrays(kMaxJsonNesting + 1), false},
        {"objects one beyond", repeat(R"({"a":)", kMaxJsonNesting + 1) + "1" + repeat("}", kMaxJsonNesting + 1), false},
        {"objects and arrays together", repeat(R"({"a":[)", 257) + repeat("]}", 257), false},
        {"a flood of openers", repeat("[", 100000), false},
        {"siblings do not add up", repeat("[[]],", 1000), true},
        {"brackets inside a string", "\"" + repeat("[", 1000) + "\"", true},
        {"escaped quote keeps the string open", "\"\\\"" + repeat("{", 1000) + "\"", true},
        {"escaped backslash closes it", "[\"a\\\\\"" + repeat("[", kMaxJsonNesting) + "]", false},
        {"an unterminated string hides the rest", "[\"" + repeat("[", 1000), true},
        // Stray closers are never credited against later openers.
        {"stray closers first", repeat("]", 4) + repeat("[", kMaxJsonNesting + 1), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_nesting_within(c.text), c.within) << c.name;
    }
}

TEST(JsonNesting, TooDeepTextIsUnparsableWithoutReachingTheParser) {
    std::vector<std::string> parsed;
    // The parser records every text it is given, so the test can show that deep text is never
    // handed to it.
    const auto parser = [&](const std::string& text) {
        parsed.push_back(text);
        return JsonParseOutcome::parsed_other;
    };
    const std::string deep = repeat("[", 100000);
    EXPECT_EQ(parse_json_within_nesting(deep, parser), JsonParseOutcome::failed);
    EXPECT_TRUE(parsed.empty());
    // As unparsable, a status text comes out as raw text, never parsed.
    EXPECT_EQ(json_value_use(false, parse_json_within_nesting(deep, parser)), JsonValueUse::raw_text);
    EXPECT_EQ(json_object_use(false, parse_json_within_nesting(deep, parser)), JsonObjectUse::raw_json);

    const std::string fine = nested_arrays(kMaxJsonNesting);
    // At exactly the limit, the parser is called once on the text and its outcome is passed
    // through unchanged.
    EXPECT_EQ(parse_json_within_nesting(fine, parser), JsonParseOutcome::parsed_other);
    EXPECT_EQ(parsed, std::vector<std::string>{fine});
}

}  // namespace
}  // namespace zeq::adapter
