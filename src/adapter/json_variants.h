#pragma once

// The rules of json_rules.h applied to an edition's own engine values: both
// bindings' Variant and Dictionary have from_utf8, from_dictionary and set.
// `parse(text, parsed)` parses with the engine and says how it went.

#include <string>

#include "adapter/json_rules.h"

namespace zeq::adapter {

template <class Variant, class Parse>
Variant json_value_variant(const std::string& text, Parse parse) {
    Variant parsed;
    const JsonParseOutcome outcome = text.empty() ? JsonParseOutcome::failed : parse(text, parsed);
    switch (json_value_use(text.empty(), outcome)) {
    case JsonValueUse::parsed:
        return parsed;
    case JsonValueUse::raw_text:
        return Variant::from_utf8(text);
    case JsonValueUse::nil:
        break;
    }
    return Variant();
}

template <class Variant, class Dictionary, class Parse>
Variant json_object_variant(const std::string& text, Parse parse) {
    Variant parsed;
    const JsonParseOutcome outcome = text.empty() ? JsonParseOutcome::failed : parse(text, parsed);
    Dictionary dictionary;
    switch (json_object_use(text.empty(), outcome)) {
    case JsonObjectUse::parsed:
        return parsed;
    case JsonObjectUse::raw_json:
        dictionary.set(kRawJsonKey, Variant::from_utf8(text));
        break;
    case JsonObjectUse::empty:
        break;
    }
    return Variant::from_dictionary(dictionary);
}

}  // namespace zeq::adapter
