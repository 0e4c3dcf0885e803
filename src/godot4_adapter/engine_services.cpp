/*
 * Connects the shared adapter layer to the engine's GDExtension types: ScriptValues become
 * Variants, embedded JSON text is parsed by the engine's JSON class through the shared nesting
 * check, and the OS singleton serves as the environment. EngineJsonPrinter prints a value by
 * converting it to a Variant first.
 */
#include "godot4_adapter/engine_services.h"

#include "adapter/json_depth.h"
#include "adapter/json_rules.h"
#include "adapter/json_variants.h"

namespace zeq::godot4_adapter {
namespace {

using gdextension::Dictionary;
using gdextension::EngineJSON;
using gdextension::Variant;

// The callback parses the text parse_json_within_nesting passes in and classifies the result as
// failed, a dictionary or another value, which the shared json_value_variant and
// json_object_variant helpers use to build their answer.
adapter::JsonParseOutcome parse_json(const std::string& text, Variant& parsed) {
    return adapter::parse_json_within_nesting(text, [&](const std::string& within) {
        if (!EngineJSON::parse(gdextension::String(within), parsed)) {
            return adapter::JsonParseOutcome::failed;
        }
        return parsed.type() == GDEXTENSION_VARIANT_TYPE_DICTIONARY ? adapter::JsonParseOutcome::parsed_dictionary
                                                                    : adapter::JsonParseOutcome::parsed_other;
    });
}

Variant json_value_variant(const std::string& text) { return adapter::json_value_variant<Variant>(text, parse_json); }

Variant json_object_variant(const std::string& text) {
    return adapter::json_object_variant<Variant, Dictionary>(text, parse_json);
}

}  // namespace

std::optional<EngineOsEnvironment> engine_environment() {
    std::optional<gdextension::EngineOS> os = gdextension::EngineOS::find();
    // Without an OS singleton there is no environment to offer.
    if (!os) {
        return std::nullopt;
    }
    return EngineOsEnvironment(*os);
}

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
        return Variant::from_bytes(gdextension::PackedByteArray(value.as_bytes()));
    case Kind::integers:
        return Variant::from_int32s(value.as_integers());
    case Kind::dictionary: {
        Dictionary dictionary;
        // Entry values are converted by recursion, so nested dictionaries and JSON texts follow
        // the same rules.
        for (const adapter::ScriptEntry& entry : value.entries()) {
            dictionary.set(entry.key.c_str(), to_variant(entry.value));
        }
        return Variant::from_dictionary(dictionary);
    }
    case Kind::json_value:
        return json_value_variant(value.as_text());
    case Kind::json_object:
        return json_object_variant(value.as_text());
    }
    // Reached only for a kind outside the listed ones; it yields nil.
    return Variant();
}

std::string EngineJsonPrinter::print(const adapter::ScriptValue& dictionary) const {
    return EngineJSON::print(to_variant(dictionary)).utf8();
}

}  // namespace zeq::godot4_adapter
