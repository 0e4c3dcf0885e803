/*
 * Each factory starts from a default nil value, sets the kind and fills only the member that kind
 * reads, leaving every other member at its default. text, json_value and json_object all share
 * text_, so only the kind tells the engine layer how to convert it. find and keys read entries_,
 * which is empty for every kind except dictionary.
 */
#include "adapter/script_value.h"

#include <utility>

namespace zeq::adapter {

ScriptValue ScriptValue::boolean(bool value) {
    ScriptValue v;
    v.kind_ = Kind::boolean;
    v.bool_ = value;
    return v;
}

ScriptValue ScriptValue::integer(int64_t value) {
    ScriptValue v;
    v.kind_ = Kind::integer;
    v.int_ = value;
    return v;
}

ScriptValue ScriptValue::real(double value) {
    ScriptValue v;
    v.kind_ = Kind::real;
    v.real_ = value;
    return v;
}

ScriptValue ScriptValue::text(std::string value) {
    ScriptValue v;
    v.kind_ = Kind::text;
    v.text_ = std::move(value);
    return v;
}

ScriptValue ScriptValue::bytes(std::vector<uint8_t> value) {
    ScriptValue v;
    v.kind_ = Kind::bytes;
    v.bytes_ = std::move(value);
    return v;
}

ScriptValue ScriptValue::integers(std::vector<int32_t> value) {
    ScriptValue v;
    v.kind_ = Kind::integers;
    v.integers_ = std::move(value);
    return v;
}

ScriptValue ScriptValue::dictionary(std::vector<ScriptEntry> entries) {
    ScriptValue v;
    v.kind_ = Kind::dictionary;
    v.entries_ = std::move(entries);
    return v;
}

// The text is kept unparsed; the JSON value rule is applied only when the engine layer converts
// it.
ScriptValue ScriptValue::json_value(std::string text) {
    ScriptValue v;
    v.kind_ = Kind::json_value;
    v.text_ = std::move(text);
    return v;
}

ScriptValue ScriptValue::json_object(std::string text) {
    ScriptValue v;
    v.kind_ = Kind::json_object;
    v.text_ = std::move(text);
    return v;
}

// A linear scan in insertion order; with duplicate keys the first one wins, and a value that is
// not a dictionary always gives nullptr.
const ScriptValue* ScriptValue::find(std::string_view key) const {
    for (const ScriptEntry& entry : entries_) {
        if (entry.key == key) {
            return &entry.value;
        }
    }
    return nullptr;
}

// Keys come back in insertion order, duplicates included.
std::vector<std::string> ScriptValue::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const ScriptEntry& entry : entries_) {
        out.push_back(entry.key);
    }
    return out;
}

}  // namespace zeq::adapter
