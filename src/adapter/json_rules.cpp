/*
 * Decides from the text's emptiness and the engine's parse outcome whether scripts get nil, the
 * parsed value or the raw text, and for object arguments whether they get the parsed object, a
 * raw_json wrapper or an empty dictionary.
 */
#include "adapter/json_rules.h"

namespace zeq::adapter {

JsonValueUse json_value_use(bool text_empty, JsonParseOutcome outcome) {
    if (text_empty) {
        return JsonValueUse::nil;
    }
    switch (outcome) {
    case JsonParseOutcome::unavailable:
        return JsonValueUse::nil;
    case JsonParseOutcome::failed:
        return JsonValueUse::raw_text;
    case JsonParseOutcome::parsed_dictionary:
    case JsonParseOutcome::parsed_other:
        return JsonValueUse::parsed;
    }
    return JsonValueUse::nil;
}

JsonObjectUse json_object_use(bool text_empty, JsonParseOutcome outcome) {
    if (text_empty) {
        return JsonObjectUse::empty;
    }
    // Without a parser the value rule gives nil, which is no Dictionary.
    return outcome == JsonParseOutcome::parsed_dictionary ? JsonObjectUse::parsed : JsonObjectUse::raw_json;
}

}  // namespace zeq::adapter
