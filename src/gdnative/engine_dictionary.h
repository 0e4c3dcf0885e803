#pragma once

#include <vector>

#include "gdnative/engine_api.h"

namespace zeq::gdnative {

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

    static Dictionary adopt(godot_dictionary raw);

    void set(const Variant& key, const Variant& value);
    void set(const char* key, const Variant& value);
    bool has(const Variant& key) const;
    Variant get(const Variant& key) const;
    int size() const;
    // The keys in the engine's order.
    std::vector<Variant> keys() const;

    const godot_dictionary* raw() const { return &value_; }

private:
    struct Adopt {};
    Dictionary(Adopt, godot_dictionary raw) : value_(raw) {}

    godot_dictionary value_;
};

}  // namespace zeq::gdnative
