/*
 * Wraps an engine String kept inline in a fixed, aligned byte buffer. Every build, copy and
 * teardown goes through engine functions loaded elsewhere, so none of these may run before those
 * functions are loaded. Copies come from the engine's copy constructor into fresh storage. Writing
 * over a live value destroys it first, which is why copy_of and assign_to each destroy and then
 * copy.
 */
#include "gdextension/engine_string.h"

#include "gdextension/builtin_functions.h"
#include "gdextension/engine_interface.h"

namespace zeq::gdextension {

String::String() { builtins().string_empty(opaque_, nullptr); }

String::String(std::string_view utf8) {
    gde().string_new_with_utf8_chars_and_len2(opaque_, utf8.data(), static_cast<GDExtensionInt>(utf8.size()));
}

String::String(const String& other) {
    const GDExtensionConstTypePtr args[] = {other.opaque_};
    builtins().string_copy(opaque_, args);
}

String& String::operator=(const String& other) {
    if (this != &other) {
        other.assign_to(opaque_);
    }
    return *this;
}

String::~String() { builtins().string_destroy(opaque_); }

String String::copy_of(GDExtensionConstStringPtr raw) {
    // The default constructor only gives a valid object to return. Its empty value is destroyed
    // before the copy is built in the same storage, so nothing leaks.
    String text;
    builtins().string_destroy(text.opaque_);
    const GDExtensionConstTypePtr args[] = {raw};
    builtins().string_copy(text.opaque_, args);
    return text;
}

std::string String::utf8() const {
    // A null buffer with length 0 returns the byte count needed. The string is sized from that
    // count and filled by a second call, which an empty text skips.
    const GDExtensionInt length = gde().string_to_utf8_chars(opaque_, nullptr, 0);
    std::string out(static_cast<size_t>(length), '\0');
    if (length > 0) {
        gde().string_to_utf8_chars(opaque_, out.data(), length);
    }
    return out;
}

void String::assign_to(GDExtensionStringPtr target) const {
    // Copied first: `target` may be this very String.
    String copy(*this);
    builtins().string_destroy(target);
    const GDExtensionConstTypePtr args[] = {copy.opaque_};
    builtins().string_copy(target, args);
}

}  // namespace zeq::gdextension
