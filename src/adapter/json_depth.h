#pragma once

// The engine's JSON parser calls itself once per nested array or object, with
// no limit of its own, so a text from the desktop made of enough '[' would
// exhaust the engine thread's stack. Texts nested deeper than this are
// treated as unparsable before the engine sees them.

#include <cstddef>
#include <string>

#include "adapter/json_rules.h"

namespace zeq::adapter {

inline constexpr size_t kMaxJsonNesting = 512;

// Whether the arrays and objects of `text` nest at most `limit` deep.
// Brackets inside strings do not count. Only the depth is looked at: a text
// that passes may still be invalid JSON, which the parser then reports.
bool json_nesting_within(const std::string& text, size_t limit = kMaxJsonNesting);

// Hands `text` to `parse` (text -> JsonParseOutcome) only when it nests
// within kMaxJsonNesting; a deeper text is `failed` without being parsed,
// exactly like a text the parser refuses.
template <typename Parse>
JsonParseOutcome parse_json_within_nesting(const std::string& text, Parse&& parse) {
    return json_nesting_within(text) ? parse(text) : JsonParseOutcome::failed;
}

}  // namespace zeq::adapter
