#pragma once

#include <gdextension_interface.h>

#include <cstdint>

#include "zeq_godot4_api.gen.h"

namespace zeq::gdextension {

class Variant;

// Owns a reference to one engine Array (copies share it, as in scripts).
class Array {
public:
    Array();
    Array(const Array& other);
    Array& operator=(const Array& other);
    ~Array();

    static Array copy_of(GDExtensionConstTypePtr raw);
    // The elements of an engine PackedStringArray.
    static Array from_packed_strings(GDExtensionConstTypePtr packed_strings);

    int64_t size() const;
    // Nil outside 0..size()-1.
    Variant get(int64_t index) const;
    void append(const Variant& value);

    GDExtensionConstTypePtr raw() const { return opaque_; }
    GDExtensionTypePtr raw() { return opaque_; }

private:
    alignas(8) unsigned char opaque_[api::kSizeArray];
};

}  // namespace zeq::gdextension
