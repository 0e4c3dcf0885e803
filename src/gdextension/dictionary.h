#pragma once

#include <gdextension_interface.h>

#include <cstdint>
#include <vector>

#include "zeq_godot4_api.gen.h"

namespace zeq::gdextension {

class Variant;

// Owns a reference to one engine Dictionary. The engine keeps keys in
// insertion order, so the order of `set` calls is the order scripts see.
// Copies share the engine's dictionary, as Dictionary values do in scripts.
class Dictionary {
public:
    Dictionary();
    Dictionary(const Dictionary& other);
    Dictionary& operator=(const Dictionary& other);
    ~Dictionary();

    static Dictionary copy_of(GDExtensionConstTypePtr raw);

    void set(const Variant& key, const Variant& value);
    void set(const char* key, const Variant& value);
    bool has(const Variant& key) const;
    // Nil when the key is absent.
    Variant get(const Variant& key) const;
    int64_t size() const;
    // The keys in the engine's order.
    std::vector<Variant> keys() const;

    void assign_to(GDExtensionTypePtr target) const;

    GDExtensionConstTypePtr raw() const { return opaque_; }
    GDExtensionTypePtr raw() { return opaque_; }

private:
    alignas(8) unsigned char opaque_[api::kSizeDictionary];
};

}  // namespace zeq::gdextension
