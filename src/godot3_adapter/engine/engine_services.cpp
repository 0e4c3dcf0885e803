/*
 * Converts engine-independent ScriptValues into engine Variants and parses JSON text through the
 * engine's JSON singleton. to_variant recurses through dictionary entries and passes the two JSON
 * kinds to generic helpers, which call parse_json back to do the parsing. EngineJsonPrinter prints
 * a dictionary by converting it with to_variant first.
 */
#include "godot3_adapter/engine/engine_services.h"

#include "adapter/json_depth.h"
#include "adapter/json_rules.h"
#include "adapter/json_variants.h"

namespace zeq::godot3_adapter {
namespace {

using gdnative::Dictionary;
using gdnative::EngineJSON;
using gdnative::Variant;

// The outcome is unavailable without the JSON singleton, failed when the engine rejects the text,
// and otherwise parsed_dictionary or parsed_other, depending on the parsed type; the lambda writes
// its result into parsed.
adapter::JsonParseOutcome parse_json(const std::string& text, Variant& parsed) {
    const EngineJSON* json = EngineJSON::instance();
    if (json == nullptr) {
        return adapter::JsonParseOutcome::unavailable;
    }
    return adapter::parse_json_within_nesting(text, [&](const std::string& within) {
        if (!json->parse(gdnative::String(within), parsed)) {
            return adapter::JsonParseOutcome::failed;
        }
        return parsed.type() == GODOT_VARIANT_TYPE_DICTIONARY ? adapter::JsonParseOutcome::parsed_dictionary
                                                              : adapter::JsonParseOutcome::parsed_other;
    });
}

Variant json_value_variant(const std::string& text) { return adapter::json_value_variant<Variant>(text, parse_json); }

Variant json_object_variant(const std::string& text) {
    return adapter::json_object_variant<Variant, Dictionary>(text, parse_json);
}

}  // namespace

Variant to_variant(const adapter::ScriptValue& value) {
    using Kind = adapter::ScriptValue::Kind;
    switch (value.kind()) {
    case Kind::nil:
        return Variant();
    case Kind::boolean:
        return Variant::from_bool(value.as_bool());
    case Kind::integer:
        return Variant::from_int(value.as_int());
    case Kind::real:
        return Variant::from_real(value.as_real());
    case Kind::text:
        return Variant::from_utf8(value.as_text());
    case Kind::bytes:
        return Variant::from_bytes(gdnative::PoolByteArray(value.as_bytes()));
    case Kind::integers: {
        gdnative::PoolIntArray array;
        // The integers are appended to the engine array one at a time.
        for (int32_t number : value.as_integers()) {
            array.append(number);
        }
        return Variant::from_ints(array);
    }
    case Kind::dictionary: {
        Dictionary dictionary;
        for (const adapter::ScriptEntry& entry : value.entries()) {
            // Each value converts through to_variant, so nested dictionaries become nested engine
            // dictionaries.
            dictionary.set(entry.key.c_str(), to_variant(entry.value));
        }
        return Variant::from_dictionary(dictionary);
    }
    case Kind::json_value:
        return json_value_variant(value.as_text());
    case Kind::json_object:
        return json_object_variant(value.as_text());
    }
    // Reached only for a kind value outside the listed enumerators, which yields nil.
    return Variant();
}

std::string EngineJsonPrinter::print(const adapter::ScriptValue& dictionary) const {
    // The engine String that the JSON printer returns is converted to UTF-8 for the caller.
    return json_.print(to_variant(dictionary)).utf8();
}

}  // namespace zeq::godot3_adapter
