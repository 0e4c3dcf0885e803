/*
 * Wraps one engine Dictionary stored inline in opaque_, doing each step through builtin
 * constructor, destructor and method pointers or the interface's index operators. Every
 * constructor leaves opaque_ holding a live dictionary and the destructor releases it, so any code
 * that replaces the contents destroys before it copies.
 */
#include "gdextension/dictionary.h"

#include "gdextension/builtin_functions.h"
#include "gdextension/engine_interface.h"
#include "gdextension/variant.h"

namespace zeq::gdextension {

Dictionary::Dictionary() { builtins().dictionary_empty(opaque_, nullptr); }

Dictionary::Dictionary(const Dictionary& other) {
    const GDExtensionConstTypePtr args[] = {other.opaque_};
    builtins().dictionary_copy(opaque_, args);
}

Dictionary& Dictionary::operator=(const Dictionary& other) {
    if (this != &other) {
        other.assign_to(opaque_);
    }
    return *this;
}

Dictionary::~Dictionary() { builtins().dictionary_destroy(opaque_); }

Dictionary Dictionary::copy_of(GDExtensionConstTypePtr raw) {
    Dictionary out;
    // The default constructor has already made an empty dictionary, so it is destroyed first; the
    // copy would otherwise overwrite it without releasing it.
    builtins().dictionary_destroy(out.opaque_);
    const GDExtensionConstTypePtr args[] = {raw};
    builtins().dictionary_copy(out.opaque_, args);
    return out;
}

void Dictionary::set(const Variant& key, const Variant& value) {
    // The engine's index operator makes the slot when the key is new.
    GDExtensionVariantPtr slot = gde().dictionary_operator_index(opaque_, key.raw());
    if (slot != nullptr) {
        value.assign_to(slot);
    }
}

void Dictionary::set(const char* key, const Variant& value) { set(Variant::from_utf8(key), value); }

bool Dictionary::has(const Variant& key) const {
    GDExtensionBool found = 0;
    const GDExtensionConstTypePtr args[] = {key.raw()};
    // The builtin takes a non-const base pointer, hence the cast; one argument, the key, and the
    // answer lands in found.
    builtins().dictionary_has(const_cast<unsigned char*>(opaque_), args, &found, 1);
    return found != 0;
}

Variant Dictionary::get(const Variant& key) const {
    // Asked first: the engine reports a read of a missing key as an error.
    if (!has(key)) {
        return Variant();
    }
    GDExtensionVariantPtr slot = gde().dictionary_operator_index_const(opaque_, key.raw());
    return slot == nullptr ? Variant() : Variant::copy_of(slot);
}

int64_t Dictionary::size() const {
    int64_t count = 0;
    builtins().dictionary_size(const_cast<unsigned char*>(opaque_), nullptr, &count, 0);
    return count;
}

std::vector<Variant> Dictionary::keys() const {
    Array keys;
    // The builtin has no arguments and writes a fresh Array; its elements are then copied out one
    // by one in that order.
    builtins().dictionary_keys(const_cast<unsigned char*>(opaque_), nullptr, keys.raw(), 0);
    std::vector<Variant> out;
    const int64_t count = keys.size();
    out.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        out.push_back(keys.get(i));
    }
    return out;
}

void Dictionary::assign_to(GDExtensionTypePtr target) const {
    // The copy is taken before target is destroyed, so the source stays alive even if it lives at
    // target itself.
    Dictionary copy(*this);
    builtins().dictionary_destroy(target);
    const GDExtensionConstTypePtr args[] = {copy.opaque_};
    builtins().dictionary_copy(target, args);
}

}  // namespace zeq::gdextension
