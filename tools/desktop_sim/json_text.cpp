/*
 * Reads and writes a small subset of JSON. The Reader walks the text once with a single position,
 * and each read_ method consumes exactly one construct. On failure it records the first error with
 * its offset and returns false, and that false passes up through every caller. Only the members of
 * the top object are stored; nested objects and arrays are checked and thrown away. The writer
 * side escapes strings, prints doubles at the shortest precision that reads back exactly, and
 * JsonObjectWriter appends members to a body that starts as "{".
 */
#include "desktop_sim/json_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zeq::desktop_sim {
namespace {

// The top object is depth 1 and each nested object or array adds one, so a container at depth 65
// fails.
constexpr int kMaxDepth = 64;

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes. Example: 0xE9 is below 0x800, so it becomes 0xC0|3 =
// 0xC3 and then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A recursive-descent reader. Every access goes through `at`/`more`, which
// check the position against the end of the text.
class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    // The top object starts at depth 1 and is the only one whose members are stored.
    bool read_top_object(JsonObject& members) {
        skip_blanks();
        if (!read_object(&members, 1)) {
            return false;
        }
        skip_blanks();
        return more() ? fail("unexpected text after the object") : true;
    }

    const std::string& error() const { return error_; }

private:
    bool more() const { return pos_ < text_.size(); }
    // Past the end this returns '\0', which never equals an expected character or a digit, so
    // checks fail instead of reading out of bounds.
    char at() const { return more() ? text_[pos_] : '\0'; }

    // Only the first error is kept, so the false returns that unwind through the callers do not
    // overwrite its offset.
    bool fail(const char* why) {
        if (error_.empty()) {
            error_ = std::string(why) + " at offset " + std::to_string(pos_);
        }
        return false;
    }

    void skip_blanks() {
        while (more() && (at() == ' ' || at() == '\t' || at() == '\n' || at() == '\r')) {
            ++pos_;
        }
    }

    bool expect(char ch) {
        // The !more() check stops the end of the text from counting as a match.
        if (at() != ch || !more()) {
            return fail("unexpected character");
        }
        ++pos_;
        return true;
    }

    bool read_object(JsonObject* members, int depth) {
        if (depth > kMaxDepth) {
            return fail("nesting too deep");
        }
        if (!expect('{')) {
            return false;
        }
        skip_blanks();
        // Handles the empty object; after a comma, a '}' instead fails in read_string, so trailing
        // commas are rejected.
        if (more() && at() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_blanks();
            std::string key;
            // Keys must be string literals.
            if (!read_string(key)) {
                return false;
            }
            skip_blanks();
            if (!expect(':')) {
                return false;
            }
            skip_blanks();
            JsonMember member;
            if (!read_value(member, depth)) {
                return false;
            }
            // Nested objects pass nullptr, so only top-level members are stored; assigning by key
            // makes a repeated key keep its last value.
            if (members != nullptr) {
                (*members)[key] = member;
            }
            skip_blanks();
            if (more() && at() == ',') {
                ++pos_;
                continue;
            }
            return expect('}');
        }
    }

    bool read_array(int depth) {
        if (depth > kMaxDepth) {
            return fail("nesting too deep");
        }
        if (!expect('[')) {
            return false;
        }
        skip_blanks();
        if (more() && at() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_blanks();
            JsonMember ignored;
            if (!read_value(ignored, depth)) {
                return false;
            }
            skip_blanks();
            if (more() && at() == ',') {
                ++pos_;
                continue;
            }
            return expect(']');
        }
    }

    // Only objects and arrays raise the depth; scalars do not.
    bool read_value(JsonMember& member, int depth) {
        if (!more()) {
            return fail("value expected");
        }
        const char ch = at();
        if (ch == '{') {
            member.kind = JsonMember::Kind::object;
            return read_object(nullptr, depth + 1);
        }
        if (ch == '[') {
            member.kind = JsonMember::Kind::array;
            return read_array(depth + 1);
        }
        if (ch == '"') {
            member.kind = JsonMember::Kind::string;
            return read_string(member.text);
        }
        if (ch == 't' || ch == 'f') {
            member.kind = JsonMember::Kind::boolean;
            member.boolean = ch == 't';
            return read_word(ch == 't' ? "true" : "false");
        }
        if (ch == 'n') {
            member.kind = JsonMember::Kind::null;
            return read_word("null");
        }
        // Any other character is taken as the start of a number, and read_number rejects it if it
        // is not '-' or a digit.
        member.kind = JsonMember::Kind::number;
        return read_number(member.number);
    }

    bool read_word(const std::string& word) {
        // compare clamps the length at the end of the text, so a cut-off literal such as "tru"
        // fails instead of reading past the end.
        if (text_.compare(pos_, word.size(), word) != 0) {
            return fail("unknown literal");
        }
        pos_ += word.size();
        return true;
    }

    bool read_digits() {
        if (!is_digit(at())) {
            return fail("digit expected");
        }
        while (is_digit(at())) {
            ++pos_;
        }
        return true;
    }

    // Accepts an optional minus, then a single 0 or a run of digits, then an optional fraction and
    // exponent. For "012" only "0" is consumed and the caller then fails on the '1'. Example:
    // "-1.5e3" gives the token "-1.5e3", which reads as -1500.
    bool read_number(double& value) {
        const size_t start = pos_;
        if (at() == '-') {
            ++pos_;
        }
        if (at() == '0') {
            ++pos_;
        } else if (!read_digits()) {
            return false;
        }
        if (at() == '.') {
            ++pos_;
            if (!read_digits()) {
                return false;
            }
        }
        if (at() == 'e' || at() == 'E') {
            ++pos_;
            if (at() == '+' || at() == '-') {
                ++pos_;
            }
            if (!read_digits()) {
                return false;
            }
        }
        const std::string token = text_.substr(start, pos_ - start);
        value = std::strtod(token.c_str(), nullptr);
        return true;
    }

    bool read_hex4(uint32_t& code) {
        // Four hex digits, most significant first: "00e9" gives 0xE9.
        if (pos_ + 4 > text_.size()) {
            return fail("truncated escape");
        }
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(text_[pos_ + static_cast<size_t>(i)]);
            if (digit < 0) {
                return fail("bad escape");
            }
            code = (code << 4) | static_cast<uint32_t>(digit);
        }
        pos_ += 4;
        return true;
    }

    bool read_escape(std::string& out) {
        if (!more()) {
            return fail("truncated escape");
        }
        const char ch = text_[pos_++];
        switch (ch) {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return fail("bad escape");
        }
        uint32_t code = 0;
        if (!read_hex4(code)) {
            return false;
        }
        // A low surrogate is only valid right after a high one.
        if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail("lone low surrogate");
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                return fail("lone high surrogate");
            }
            pos_ += 2;
            if (!read_hex4(low)) {
                return false;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
                return fail("bad surrogate pair");
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
        return true;
    }

    bool read_string(std::string& out) {
        if (!expect('"')) {
            return false;
        }
        out.clear();
        while (more()) {
            const char ch = text_[pos_++];
            if (ch == '"') {
                return true;
            }
            // Raw control bytes are rejected; bytes of 0x80 and above are copied as they are,
            // without UTF-8 checks.
            if (static_cast<unsigned char>(ch) < 0x20) {
                return fail("control character in string");
            }
            if (ch == '\\') {
                if (!read_escape(out)) {
                    return false;
                }
            } else {
                out += ch;
            }
        }
        return fail("unterminated string");
    }

    // Holds a reference, so the text must outlive the Reader.
    const std::string& text_;
    size_t pos_ = 0;
    std::string error_;
};

}  // namespace

bool parse_json_object(const std::string& text, JsonObject& members, std::string& error) {
    // members is cleared both before and after a failure, so on false it is always empty.
    members.clear();
    Reader reader(text);
    if (!reader.read_top_object(members)) {
        error = reader.error();
        members.clear();
        return false;
    }
    return true;
}

std::string json_quote(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0x0F];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string json_number(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char buffer[40];
    // Tries 1 to 17 significant digits and stops at the first that reads back equal. For 0.1,
    // precision 1 already gives "0.1". Seventeen digits are always enough for a double.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof(buffer), "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) {
            break;
        }
    }
    return buffer;
}

void JsonObjectWriter::key(const std::string& name) {
    // A body longer than "{" already holds a member, so a comma separates the next one.
    if (body_.size() > 1) {
        body_ += ',';
    }
    body_ += json_quote(name);
    body_ += ':';
}

JsonObjectWriter& JsonObjectWriter::add_string(const std::string& name, const std::string& value) {
    key(name);
    body_ += json_quote(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::add_number(const std::string& name, double value) {
    key(name);
    body_ += json_number(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::add_integer(const std::string& name, int64_t value) {
    key(name);
    body_ += std::to_string(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::add_bool(const std::string& name, bool value) {
    key(name);
    body_ += value ? "true" : "false";
    return *this;
}

// The text is appended unchanged.
JsonObjectWriter& JsonObjectWriter::add_raw(const std::string& name, const std::string& json) {
    key(name);
    body_ += json;
    return *this;
}

}  // namespace zeq::desktop_sim
