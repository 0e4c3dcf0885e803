/*
 * Wraps an engine Dictionary by holding its value directly. Copy assignment builds the new copy
 * before destroying the old one. keys() copies the engine's key array into owned Variants and then
 * destroys that array.
 */
#include "gdnative/engine_dictionary.h"

#include "gdnative/engine_variant.h"

namespace zeq::gdnative {

Dictionary::Dictionary() { core().godot_dictionary_new(&value_); }

Dictionary::Dictionary(const Dictionary& other) { core().godot_dictionary_new_copy(&value_, &other.value_); }

// Self-assignment is skipped. Copying before destroying keeps the source valid throughout.
Dictionary& Dictionary::operator=(const Dictionary& other) {
    if (this != &other) {
        godot_dictionary copy;
        core().godot_dictionary_new_copy(&copy, &other.value_);
        core().godot_dictionary_destroy(&value_);
        value_ = copy;
    }
    return *this;
}

Dictionary::~Dictionary() { core().godot_dictionary_destroy(&value_); }

// Takes over raw without copying it; the destructor will destroy it.
Dictionary Dictionary::adopt(godot_dictionary raw) { return Dictionary(Adopt{}, raw); }

void Dictionary::set(const Variant& key, const Variant& value) {
    core().godot_dictionary_set(&value_, key.raw(), value.raw());
}

// The C string key is stored as a string Variant.
void Dictionary::set(const char* key, const Variant& value) { set(Variant::from_utf8(key), value); }

bool Dictionary::has(const Variant& key) const { return core().godot_dictionary_has(&value_, key.raw()); }

Variant Dictionary::get(const Variant& key) const {
    return Variant::adopt(core().godot_dictionary_get(&value_, key.raw()));
}

int Dictionary::size() const { return core().godot_dictionary_size(&value_); }

std::vector<Variant> Dictionary::keys() const {
    std::vector<Variant> keys;
    godot_array array = core().godot_dictionary_keys(&value_);
    const godot_int count = core().godot_array_size(&array);
    keys.reserve(static_cast<size_t>(count));
    for (godot_int index = 0; index < count; ++index) {
        // Each element is adopted, so the vector owns its keys and the temporary array can be
        // destroyed afterwards.
        keys.push_back(Variant::adopt(core().godot_array_get(&array, index)));
    }
    core().godot_array_destroy(&array);
    return keys;
}

}  // namespace zeq::gdnative
