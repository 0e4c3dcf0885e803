/*
 * Wraps one engine godot_variant in a C++ value type that pairs every engine creation call with
 * exactly one destroy. Each factory builds the raw value with the matching engine constructor and
 * hands it to the private Adopt constructor, which takes it over with no further engine call.
 * Conversions call the engine's as_* functions, and results that are engine objects themselves are
 * adopted by their own wrappers. The move constructor and release leave the source nil, so its
 * destructor still has a valid value to destroy.
 */
#include "gdnative/engine_variant.h"

#include <utility>

namespace zeq::gdnative {

Variant::Variant() { core().godot_variant_new_nil(&value_); }

Variant::Variant(const Variant& other) { core().godot_variant_new_copy(&value_, &other.value_); }

// The raw struct is taken bitwise, and resetting the source to nil keeps its later destroy from
// freeing the value now held here.
Variant::Variant(Variant&& other) noexcept {
    value_ = other.value_;
    core().godot_variant_new_nil(&other.value_);
}

// The copy is made before the old value is destroyed, so this object holds a valid value at every
// step.
Variant& Variant::operator=(const Variant& other) {
    if (this != &other) {
        godot_variant copy;
        core().godot_variant_new_copy(&copy, &other.value_);
        core().godot_variant_destroy(&value_);
        value_ = copy;
    }
    return *this;
}

// Swapping hands the old value to other, whose destructor destroys it later.
Variant& Variant::operator=(Variant&& other) noexcept {
    if (this != &other) {
        std::swap(value_, other.value_);
    }
    return *this;
}

Variant::~Variant() { core().godot_variant_destroy(&value_); }

Variant Variant::from_bool(bool value) {
    godot_variant raw;
    core().godot_variant_new_bool(&raw, value);
    return Variant(Adopt{}, raw);
}

Variant Variant::from_int(int64_t value) {
    godot_variant raw;
    core().godot_variant_new_int(&raw, value);
    return Variant(Adopt{}, raw);
}

Variant Variant::from_real(double value) {
    godot_variant raw;
    core().godot_variant_new_real(&raw, value);
    return Variant(Adopt{}, raw);
}

Variant Variant::from_utf8(std::string_view text) { return from_string(String(text)); }

Variant Variant::from_string(const String& value) {
    godot_variant raw;
    core().godot_variant_new_string(&raw, value.raw());
    return Variant(Adopt{}, raw);
}

Variant Variant::from_dictionary(const Dictionary& value) {
    godot_variant raw;
    core().godot_variant_new_dictionary(&raw, value.raw());
    return Variant(Adopt{}, raw);
}

Variant Variant::from_bytes(const PoolByteArray& value) {
    godot_variant raw;
    core().godot_variant_new_pool_byte_array(&raw, value.raw());
    return Variant(Adopt{}, raw);
}

Variant Variant::from_ints(const PoolIntArray& value) {
    godot_variant raw;
    core().godot_variant_new_pool_int_array(&raw, value.raw());
    return Variant(Adopt{}, raw);
}

Variant Variant::from_object(godot_object* object) {
    godot_variant raw;
    core().godot_variant_new_object(&raw, object);
    return Variant(Adopt{}, raw);
}

// No engine call is made: the caller's raw value becomes owned here and must not be destroyed
// anywhere else.
Variant Variant::adopt(godot_variant raw) { return Variant(Adopt{}, raw); }

Variant Variant::copy_of(const godot_variant* raw) {
    godot_variant copy;
    core().godot_variant_new_copy(&copy, raw);
    return Variant(Adopt{}, copy);
}

godot_variant_type Variant::type() const { return core().godot_variant_get_type(&value_); }

bool Variant::truthy() const { return core().godot_variant_booleanize(&value_); }

int64_t Variant::to_int() const { return core().godot_variant_as_int(&value_); }

double Variant::to_real() const { return core().godot_variant_as_real(&value_); }

String Variant::to_string() const { return String::adopt(core().godot_variant_as_string(&value_)); }

Dictionary Variant::to_dictionary() const { return Dictionary::adopt(core().godot_variant_as_dictionary(&value_)); }

PoolByteArray Variant::to_bytes() const {
    return PoolByteArray::adopt(core().godot_variant_as_pool_byte_array(&value_));
}

PoolStringArray Variant::to_strings() const {
    return PoolStringArray::adopt(core().godot_variant_as_pool_string_array(&value_));
}

godot_object* Variant::to_object() const { return core().godot_variant_as_object(&value_); }

// The value is copied out bitwise and replaced with a fresh nil, so the destructor still destroys
// something valid; the caller now owns out.
godot_variant Variant::release() {
    godot_variant out = value_;
    core().godot_variant_new_nil(&value_);
    return out;
}

}  // namespace zeq::gdnative
