#include "godot3_adapter/engine/engine_services.h"

#include "godot3_adapter/logic/json_depth.h"
#include "godot3_adapter/logic/json_rules.h"

namespace zeq::godot3_adapter {
namespace {

using gdnative::Dictionary;
using gdnative::EngineJSON;
using gdnative::Variant;

JsonParseOutcome parse_json(const std::string& text, Variant& parsed) {
    const EngineJSON* json = EngineJSON::instance();
    if (json == nullptr) {
        return JsonParseOutcome::unavailable;
    }
    return parse_json_within_nesting(text, [&](const std::string& within) {
        if (!json->parse(gdnative::String(within), parsed)) {
            return JsonParseOutcome::failed;
        }
        return parsed.type() == GODOT_VARIANT_TYPE_DICTIONARY ? JsonParseOutcome::parsed_dictionary
                                                              : JsonParseOutcome::parsed_other;
    });
}

Variant json_value_variant(const std::string& text) {
    Variant parsed;
    const JsonParseOutcome outcome = text.empty() ? JsonParseOutcome::failed : parse_json(text, parsed);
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

Variant json_object_variant(const std::string& text) {
    Variant parsed;
    const JsonParseOutcome outcome = text.empty() ? JsonParseOutcome::failed : parse_json(text, parsed);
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

}  // namespace

Variant to_variant(const ScriptValue& value) {
    using Kind = ScriptValue::Kind;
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
        for (int32_t number : value.as_integers()) {
            array.append(number);
        }
        return Variant::from_ints(array);
    }
    case Kind::dictionary: {
        Dictionary dictionary;
        for (const ScriptEntry& entry : value.entries()) {
            dictionary.set(entry.key.c_str(), to_variant(entry.value));
        }
        return Variant::from_dictionary(dictionary);
    }
    case Kind::json_value:
        return json_value_variant(value.as_text());
    case Kind::json_object:
        return json_object_variant(value.as_text());
    }
    return Variant();
}

std::string EngineJsonPrinter::print(const ScriptValue& dictionary) const {
    return json_.print(to_variant(dictionary)).utf8();
}

}  // namespace zeq::godot3_adapter
