/*
 * Wraps one engine String, converting through UTF-8 in both directions. Construction hands the
 * bytes and their length to the engine. utf8() asks the engine for a UTF-8 char string, copies it
 * into a std::string and destroys it. Moves leave the source holding a valid empty string, so its
 * destructor can still run safely on it.
 */
#include "gdnative/engine_string.h"

#include <climits>
#include <utility>

namespace zeq::gdnative {

String::String() { core().godot_string_new(&value_); }

String::String(std::string_view utf8) {
    // Longer texts than an engine int can describe are cut at that length.
    const godot_int length = utf8.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<godot_int>(utf8.size());
    value_ = core().godot_string_chars_to_utf8_with_len(utf8.data(), length);
}

String::String(const String& other) { core().godot_string_new_copy(&value_, &other.value_); }

// The source receives a new empty string, so destroying it later does not release the moved data.
String::String(String&& other) noexcept {
    value_ = other.value_;
    core().godot_string_new(&other.value_);
}

String& String::operator=(const String& other) {
    if (this != &other) {
        godot_string copy;
        core().godot_string_new_copy(&copy, &other.value_);
        core().godot_string_destroy(&value_);
        value_ = copy;
    }
    return *this;
}

String& String::operator=(String&& other) noexcept {
    if (this != &other) {
        // The swap gives this object's old value to other, which releases it in its own
        // destructor.
        std::swap(value_, other.value_);
    }
    return *this;
}

String::~String() { core().godot_string_destroy(&value_); }

String String::adopt(godot_string raw) { return String(Adopt{}, raw); }

std::string String::utf8() const {
    godot_char_string chars = core().godot_string_utf8(&value_);
    const char* data = core().godot_char_string_get_data(&chars);
    const godot_int length = core().godot_char_string_length(&chars);
    std::string text;
    // Null data or a non-positive length gives an empty std::string.
    if (data != nullptr && length > 0) {
        text.assign(data, static_cast<size_t>(length));
    }
    core().godot_char_string_destroy(&chars);
    return text;
}

int String::length() const { return core().godot_string_length(&value_); }

}  // namespace zeq::gdnative
