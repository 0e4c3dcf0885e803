#pragma once

#include <gdextension_interface.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "gdextension/array.h"
#include "gdextension/dictionary.h"
#include "gdextension/engine_string.h"
#include "gdextension/packed_byte_array.h"
#include "gdextension/string_name.h"
#include "zeq_godot4_api.gen.h"

namespace zeq::gdextension {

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
    static Variant from_string_name(const StringName& value);
    static Variant from_dictionary(const Dictionary& value);
    static Variant from_array(const Array& value);
    static Variant from_bytes(const PackedByteArray& value);
    // A PackedInt32Array.
    static Variant from_int32s(const std::vector<int32_t>& values);
    static Variant from_object(GDExtensionObjectPtr object);

    // Copies a Variant the engine still owns.
    static Variant copy_of(GDExtensionConstVariantPtr raw);
    // A Variant written by `fill(GDExtensionUninitializedVariantPtr)`, for the
    // engine calls that construct their result in place.
    template <class Fill>
    static Variant filled(Fill&& fill) {
        Variant v(Uninitialized{});
        std::forward<Fill>(fill)(static_cast<GDExtensionUninitializedVariantPtr>(v.opaque_));
        return v;
    }

    GDExtensionVariantType type() const;
    bool is_nil() const { return type() == GDEXTENSION_VARIANT_TYPE_NIL; }

    // The engine's truthiness test, not a strict bool cast.
    bool truthy() const;
    // Whether a typed parameter of `type` takes this value: the same type or
    // one the engine converts to it strictly (int to float, and so on).
    bool converts_to(GDExtensionVariantType type) const;

    // The engine's own conversions; a value the engine cannot convert gives
    // the type's empty value.
    int64_t to_int() const;
    double to_real() const;
    String to_string() const;  // the text itself, or the engine's text form of any other value
    StringName to_string_name() const;
    Dictionary to_dictionary() const;
    Array to_array() const;
    PackedByteArray to_bytes() const;

    // Writes this value over an engine Variant that already holds one (a
    // method's return slot).
    void assign_to(GDExtensionVariantPtr target) const;

    GDExtensionConstVariantPtr raw() const { return opaque_; }
    GDExtensionVariantPtr raw() { return opaque_; }

private:
    struct Uninitialized {};
    explicit Variant(Uninitialized) {}

    // This value converted to `type` with the engine's constructor; nil when
    // the engine refuses.
    Variant converted(GDExtensionVariantType type) const;

    alignas(8) unsigned char opaque_[api::kSizeVariant];
};

// Variant::converts_to for a Variant the engine owns.
bool variant_converts_to(GDExtensionConstVariantPtr value, GDExtensionVariantType type);

}  // namespace zeq::gdextension
