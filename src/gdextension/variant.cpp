/*
 * Wraps an engine Variant kept inline and converts between it and the binding's other wrappers.
 * Building from a value goes through variant_of, which runs the engine's per-type from_type
 * constructor into storage that filled leaves uninitialized. Reading back uses the per-type
 * to_type function when the held type already matches. When it does not, reading uses the engine's
 * constructor through converted, or for strings the engine's text form. Moves and assign_to
 * relocate raw bytes and leave the source nil, so each engine value is destroyed by exactly one
 * owner.
 */
#include "gdextension/variant.h"

#include <cstring>

#include "gdextension/builtin_functions.h"
#include "gdextension/engine_interface.h"

namespace zeq::gdextension {
namespace {

template <class T>
Variant variant_of(GDExtensionVariantType type, T* value) {
    // from_type is indexed by Variant type, so type must match what value points to. The lambda
    // constructs into the raw storage that filled hands it.
    return Variant::filled([&](GDExtensionUninitializedVariantPtr raw) { builtins().from_type[type](raw, value); });
}

// The PackedInt32Array a from_int32s Variant is built from.
class PackedInt32Array {
public:
    // Built from an Array by the engine's constructor. Copying is deleted, so the destructor
    // destroys each value exactly once.
    explicit PackedInt32Array(const Array& values) {
        const GDExtensionConstTypePtr args[] = {values.raw()};
        builtins().int32s_from_array(opaque_, args);
    }
    PackedInt32Array(const PackedInt32Array&) = delete;
    PackedInt32Array& operator=(const PackedInt32Array&) = delete;
    ~PackedInt32Array() { builtins().int32s_destroy(opaque_); }

    GDExtensionTypePtr raw() { return opaque_; }

private:
    alignas(8) unsigned char opaque_[api::kSizePackedInt32Array];
};

}  // namespace

Variant::Variant() { gde().variant_new_nil(opaque_); }

Variant::Variant(const Variant& other) { gde().variant_new_copy(opaque_, other.opaque_); }

// The engine's Variant holds no pointer into itself, so its bytes can move.
Variant::Variant(Variant&& other) noexcept {
    std::memcpy(opaque_, other.opaque_, sizeof(opaque_));
    // The source is re-made nil so that its destructor still has a valid value to destroy.
    gde().variant_new_nil(other.opaque_);
}

Variant& Variant::operator=(const Variant& other) {
    if (this != &other) {
        other.assign_to(opaque_);
    }
    return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
    if (this != &other) {
        // Swapping raw bytes moves this object's old value into other, whose destructor later
        // destroys it.
        unsigned char held[sizeof(opaque_)];
        std::memcpy(held, opaque_, sizeof(opaque_));
        std::memcpy(opaque_, other.opaque_, sizeof(opaque_));
        std::memcpy(other.opaque_, held, sizeof(opaque_));
    }
    return *this;
}

Variant::~Variant() { gde().variant_destroy(opaque_); }

Variant Variant::from_bool(bool value) {
    GDExtensionBool raw = value ? 1 : 0;
    return variant_of(GDEXTENSION_VARIANT_TYPE_BOOL, &raw);
}

Variant Variant::from_int(int64_t value) { return variant_of(GDEXTENSION_VARIANT_TYPE_INT, &value); }

Variant Variant::from_real(double value) { return variant_of(GDEXTENSION_VARIANT_TYPE_FLOAT, &value); }

Variant Variant::from_utf8(std::string_view text) { return from_string(String(text)); }

Variant Variant::from_string(const String& value) {
    // The engine constructor reads from a local copy, which is destroyed on return; the Variant
    // holds its own value.
    String copy(value);
    return variant_of(GDEXTENSION_VARIANT_TYPE_STRING, copy.raw());
}

Variant Variant::from_string_name(const StringName& value) {
    StringName copy(value);
    return variant_of(GDEXTENSION_VARIANT_TYPE_STRING_NAME, copy.raw());
}

Variant Variant::from_dictionary(const Dictionary& value) {
    Dictionary copy(value);
    return variant_of(GDEXTENSION_VARIANT_TYPE_DICTIONARY, copy.raw());
}

Variant Variant::from_array(const Array& value) {
    Array copy(value);
    return variant_of(GDEXTENSION_VARIANT_TYPE_ARRAY, copy.raw());
}

Variant Variant::from_bytes(const PackedByteArray& value) {
    PackedByteArray copy(value);
    return variant_of(GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY, copy.raw());
}

Variant Variant::from_int32s(const std::vector<int32_t>& values) {
    // The engine builds a PackedInt32Array only from an Array, so the ints are first gathered as
    // int Variants. Example: {3, -1} gives an Array of two int Variants, then a packed [3, -1].
    Array items;
    for (int32_t value : values) {
        items.append(from_int(value));
    }
    PackedInt32Array packed(items);
    return variant_of(GDEXTENSION_VARIANT_TYPE_PACKED_INT32_ARRAY, packed.raw());
}

Variant Variant::from_object(GDExtensionObjectPtr object) {
    // The constructor reads the object pointer from the address of the local, not from the object
    // itself.
    return variant_of(GDEXTENSION_VARIANT_TYPE_OBJECT, &object);
}

Variant Variant::copy_of(GDExtensionConstVariantPtr raw) {
    return filled([raw](GDExtensionUninitializedVariantPtr target) { gde().variant_new_copy(target, raw); });
}

GDExtensionVariantType Variant::type() const { return gde().variant_get_type(opaque_); }

bool Variant::truthy() const { return gde().variant_booleanize(opaque_) != 0; }

bool Variant::converts_to(GDExtensionVariantType wanted) const { return variant_converts_to(opaque_, wanted); }

bool variant_converts_to(GDExtensionConstVariantPtr value, GDExtensionVariantType wanted) {
    const GDExtensionVariantType held = gde().variant_get_type(value);
    // A matching type is accepted outright; the strict conversion test runs only when the types
    // differ.
    return held == wanted || gde().variant_can_convert_strict(held, wanted) != 0;
}

Variant Variant::converted(GDExtensionVariantType wanted) const {
    GDExtensionCallError error{};
    const GDExtensionConstVariantPtr args[] = {opaque_};
    Variant result = filled(
        [&](GDExtensionUninitializedVariantPtr target) { gde().variant_construct(wanted, target, args, 1, &error); });
    // Any constructor error gives nil, and result is destroyed either way.
    return error.error == GDEXTENSION_CALL_OK ? result : Variant();
}

int64_t Variant::to_int() const {
    // A non-int is converted first. If the engine refuses, converted gives nil, the type test
    // fails and 0 is returned. Otherwise the recursive call takes the int branch below.
    if (type() != GDEXTENSION_VARIANT_TYPE_INT) {
        const Variant value = converted(GDEXTENSION_VARIANT_TYPE_INT);
        return value.type() == GDEXTENSION_VARIANT_TYPE_INT ? value.to_int() : 0;
    }
    int64_t out = 0;
    // to_type takes a non-const source pointer even though it only reads, hence the const_cast.
    builtins().to_type[GDEXTENSION_VARIANT_TYPE_INT](&out, const_cast<unsigned char*>(opaque_));
    return out;
}

double Variant::to_real() const {
    if (type() != GDEXTENSION_VARIANT_TYPE_FLOAT) {
        const Variant value = converted(GDEXTENSION_VARIANT_TYPE_FLOAT);
        return value.type() == GDEXTENSION_VARIANT_TYPE_FLOAT ? value.to_real() : 0.0;
    }
    double out = 0;
    builtins().to_type[GDEXTENSION_VARIANT_TYPE_FLOAT](&out, const_cast<unsigned char*>(opaque_));
    return out;
}

String Variant::to_string() const {
    String out;
    if (type() == GDEXTENSION_VARIANT_TYPE_STRING) {
        // The default empty String is destroyed before to_type constructs into its storage, so
        // nothing leaks.
        builtins().string_destroy(out.raw());
        builtins().to_type[GDEXTENSION_VARIANT_TYPE_STRING](out.raw(), const_cast<unsigned char*>(opaque_));
    } else {
        gde().variant_stringify(opaque_, out.raw());  // assigns over the empty text
    }
    return out;
}

StringName Variant::to_string_name() const {
    const GDExtensionVariantType held = type();
    if (held != GDEXTENSION_VARIANT_TYPE_STRING_NAME) {
        // Any other type goes through its text form, so an int 5 becomes the name "5".
        return StringName(to_string().utf8());
    }
    StringName out;
    builtins().string_name_destroy(out.raw());
    builtins().to_type[GDEXTENSION_VARIANT_TYPE_STRING_NAME](out.raw(), const_cast<unsigned char*>(opaque_));
    return out;
}

Dictionary Variant::to_dictionary() const {
    Dictionary out;
    // Any other type returns an empty Dictionary, even one the engine could convert.
    if (type() == GDEXTENSION_VARIANT_TYPE_DICTIONARY) {
        builtins().dictionary_destroy(out.raw());
        builtins().to_type[GDEXTENSION_VARIANT_TYPE_DICTIONARY](out.raw(), const_cast<unsigned char*>(opaque_));
    }
    return out;
}

Array Variant::to_array() const {
    Array out;
    // As with to_dictionary, any type other than Array returns an empty Array.
    if (type() == GDEXTENSION_VARIANT_TYPE_ARRAY) {
        builtins().array_destroy(out.raw());
        builtins().to_type[GDEXTENSION_VARIANT_TYPE_ARRAY](out.raw(), const_cast<unsigned char*>(opaque_));
    }
    return out;
}

PackedByteArray Variant::to_bytes() const {
    PackedByteArray out;
    const GDExtensionVariantType held = type();
    if (held == GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY) {
        builtins().bytes_destroy(out.raw());
        builtins().to_type[held](out.raw(), const_cast<unsigned char*>(opaque_));
    } else if (converts_to(GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY)) {
        const Variant value = converted(GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY);
        if (value.type() == GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY) {
            return value.to_bytes();
        }
    }
    return out;
}

void Variant::assign_to(GDExtensionVariantPtr target) const {
    // Copied first: `target` may be this very Variant.
    Variant copy(*this);
    // target's old value is destroyed and the copy's bytes are moved in. The copy is then reset to
    // nil so its destructor cannot destroy what target now holds.
    gde().variant_destroy(target);
    std::memcpy(target, copy.opaque_, sizeof(copy.opaque_));
    gde().variant_new_nil(copy.opaque_);
}

}  // namespace zeq::gdextension
