#pragma once

// A plain description of a value a script will see: what the engine-facing
// layer turns into engine Variants. Keeping dictionaries as ordered entry
// lists lets the key order and every value be built and checked without the
// engine.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::adapter {

struct ScriptEntry;

class ScriptValue {
public:
    enum class Kind {
        nil,
        boolean,
        integer,
        real,
        text,
        bytes,       // PoolByteArray
        integers,    // PoolIntArray
        dictionary,  // keys in insertion order
        // JSON text read by the engine's JSON parser with the JSON value rule:
        // empty text nil, parsed value on success, the raw text on failure.
        json_value,
        // JSON text that must arrive as a Dictionary: the parsed value when it
        // is one, otherwise {"raw_json": text}, or {} for an empty text.
        json_object,
    };

    ScriptValue() = default;

    static ScriptValue boolean(bool value);
    static ScriptValue integer(int64_t value);
    static ScriptValue real(double value);
    static ScriptValue text(std::string value);
    static ScriptValue bytes(std::vector<uint8_t> value);
    static ScriptValue integers(std::vector<int32_t> value);
    static ScriptValue dictionary(std::vector<ScriptEntry> entries);
    static ScriptValue json_value(std::string text);
    static ScriptValue json_object(std::string text);

    Kind kind() const { return kind_; }
    bool as_bool() const { return bool_; }
    int64_t as_int() const { return int_; }
    double as_real() const { return real_; }
    // The text of text, json_value and json_object values.
    const std::string& as_text() const { return text_; }
    const std::vector<uint8_t>& as_bytes() const { return bytes_; }
    const std::vector<int32_t>& as_integers() const { return integers_; }
    const std::vector<ScriptEntry>& entries() const { return entries_; }

    // Dictionary helpers.
    const ScriptValue* find(std::string_view key) const;
    std::vector<std::string> keys() const;

private:
    Kind kind_ = Kind::nil;
    bool bool_ = false;
    int64_t int_ = 0;
    double real_ = 0.0;
    std::string text_;
    std::vector<uint8_t> bytes_;
    std::vector<int32_t> integers_;
    std::vector<ScriptEntry> entries_;
};

struct ScriptEntry {
    std::string key;
    ScriptValue value;
};

using ScriptEntries = std::vector<ScriptEntry>;

}  // namespace zeq::adapter
