/*
 * Wraps an engine StringName kept inline and keeps a process-wide cache of names keyed by their
 * UTF-8 text. Each text maps to a heap-allocated StringName, so the reference kept_name returns
 * stays valid as the map grows. A mutex guards every lookup, insert, count and clear.
 * free_kept_names destroys every cached name, so every reference handed out before then is no
 * longer valid.
 */
#include "gdextension/string_name.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gdextension/builtin_functions.h"
#include "gdextension/engine_interface.h"

namespace zeq::gdextension {
namespace {

// Plain containers only: at unload nothing of the engine is left in them.
std::mutex g_kept_mutex;
// std::less<> lets find take a string_view directly, without building a std::string for each
// lookup.
std::map<std::string, std::unique_ptr<StringName>, std::less<>> g_kept;

}  // namespace

StringName::StringName() : StringName(std::string_view("")) {}

StringName::StringName(std::string_view utf8) {
    gde().string_name_new_with_utf8_chars_and_len(opaque_, utf8.data(), static_cast<GDExtensionInt>(utf8.size()));
}

StringName::StringName(const StringName& other) {
    const GDExtensionConstTypePtr args[] = {other.opaque_};
    builtins().string_name_copy(opaque_, args);
}

StringName& StringName::operator=(const StringName& other) {
    // The self test matters here: unlike String, the old value is destroyed before copying, so
    // self-assignment would copy from a destroyed name.
    if (this != &other) {
        builtins().string_name_destroy(opaque_);
        const GDExtensionConstTypePtr args[] = {other.opaque_};
        builtins().string_name_copy(opaque_, args);
    }
    return *this;
}

StringName::~StringName() { builtins().string_name_destroy(opaque_); }

StringName StringName::copy_of(GDExtensionConstStringNamePtr raw) {
    StringName name;
    // The empty name from the default constructor is destroyed before the copy is built in its
    // place.
    builtins().string_name_destroy(name.opaque_);
    const GDExtensionConstTypePtr args[] = {raw};
    builtins().string_name_copy(name.opaque_, args);
    return name;
}

bool StringName::operator==(const StringName& other) const {
    GDExtensionBool equal = 0;
    builtins().string_name_equal(opaque_, other.opaque_, &equal);
    return equal != 0;
}

const StringName& kept_name(std::string_view text) {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    auto it = g_kept.find(text);
    if (it == g_kept.end()) {
        // Only a missing text is inserted, so repeated calls with the same text return the same
        // object. The key stores its own copy of the text because the view need not outlive the
        // call.
        it = g_kept.emplace(std::string(text), std::make_unique<StringName>(text)).first;
    }
    return *it->second;
}

void free_kept_names() {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    g_kept.clear();
}

size_t kept_name_count() {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    return g_kept.size();
}

}  // namespace zeq::gdextension
