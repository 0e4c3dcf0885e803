#pragma once

// How JSON texts from the desktop become script values. The engine does the
// parsing; these rules decide what to use from its outcome.

namespace zeq::adapter {

enum class JsonParseOutcome {
    unavailable,        // the engine has no JSON singleton
    failed,             // the text is not valid JSON
    parsed_dictionary,  // valid JSON whose value is an object
    parsed_other,       // valid JSON of any other type
};

// The JSON value rule: an empty text is nil (it is never parsed); otherwise
// the parsed value, or the raw text when parsing fails; nil without a parser.
enum class JsonValueUse { nil, parsed, raw_text };
JsonValueUse json_value_use(bool text_empty, JsonParseOutcome outcome);

// Anti-addiction arguments are always Dictionaries: the parsed value when it
// is one, otherwise a Dictionary holding only "raw_json" with the text, or an
// empty Dictionary when the text is empty.
enum class JsonObjectUse { parsed, raw_json, empty };
JsonObjectUse json_object_use(bool text_empty, JsonParseOutcome outcome);

inline constexpr const char* kRawJsonKey = "raw_json";

}  // namespace zeq::adapter
