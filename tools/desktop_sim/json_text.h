#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zeq::desktop_sim {

// One top-level member of a JSON object. Nested objects and arrays are
// checked for well-formedness but only their kind is kept.
struct JsonMember {
    enum class Kind { string, number, boolean, null, object, array };
    Kind kind = Kind::null;
    std::string text;  // Kind::string: the decoded text (UTF-8)
    double number = 0.0;
    bool boolean = false;
};

using JsonObject = std::map<std::string, JsonMember>;

// Parses `text` as exactly one JSON object (surrounding blanks allowed).
// False with `error` filled for anything else, including nesting deeper than
// 64 levels. A repeated key keeps its last value.
bool parse_json_object(const std::string& text, JsonObject& members, std::string& error);

// `text` as a JSON string literal, quotes included.
std::string json_quote(const std::string& text);

// The shortest text that reads back as `value`; "null" for NaN and infinities.
std::string json_number(double value);

// Builds one flat JSON object, members in the order added.
class JsonObjectWriter {
public:
    JsonObjectWriter& add_string(const std::string& key, const std::string& value);
    JsonObjectWriter& add_number(const std::string& key, double value);
    JsonObjectWriter& add_integer(const std::string& key, int64_t value);
    JsonObjectWriter& add_bool(const std::string& key, bool value);
    // `json` must already be a valid JSON value.
    JsonObjectWriter& add_raw(const std::string& key, const std::string& json);
    std::string text() const { return body_ + "}"; }

private:
    void key(const std::string& name);
    std::string body_ = "{";
};

}  // namespace zeq::desktop_sim
