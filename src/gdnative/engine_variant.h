#pragma once

#include <cstdint>
#include <string_view>

#include "gdnative/engine_api.h"
#include "gdnative/engine_dictionary.h"
#include "gdnative/engine_pool_arrays.h"
#include "gdnative/engine_string.h"

namespace zeq::gdnative {

// Owns one engine Variant. Construction goes through named factories so that
// a bool never silently becomes an int or the other way round.
class Variant {
public:
    Variant();  // nil
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    ~Variant();

    static Variant from_bool(bool value);
    static Variant from_int(int64_t value);
    static Variant from_real(double value);
    static Variant from_utf8(std::string_view text);
    static Variant from_string(const String& value);
    static Variant from_dictionary(const Dictionary& value);
    static Variant from_bytes(const PoolByteArray& value);
    static Variant from_ints(const PoolIntArray& value);
    static Variant from_object(godot_object* object);

    // Takes over a Variant the engine handed out.
    static Variant adopt(godot_variant raw);
    // Copies a Variant the engine still owns.
    static Variant copy_of(const godot_variant* raw);

    godot_variant_type type() const;
    bool is_nil() const { return type() == GODOT_VARIANT_TYPE_NIL; }

    // The engine's own conversions.
    bool truthy() const;  // the engine's truthiness test, not a strict bool cast
    int64_t to_int() const;
    double to_real() const;
    String to_string() const;
    Dictionary to_dictionary() const;
    PoolByteArray to_bytes() const;
    PoolStringArray to_strings() const;
    godot_object* to_object() const;

    const godot_variant* raw() const { return &value_; }
    // Hands the value to the engine (e.g. as a method's return value); this
    // object is nil afterwards.
    godot_variant release();

private:
    struct Adopt {};
    Variant(Adopt, godot_variant raw) : value_(raw) {}

    godot_variant value_;
};

}  // namespace zeq::gdnative
