/*
 * Wraps an engine Array in inline storage and drives it through the engine's builtin constructor,
 * destructor and methods from builtins(). Each object always holds a constructed Array: the
 * factories build an empty one, destroy it, then construct the wanted one in the same storage.
 */
#include "gdextension/array.h"

#include "gdextension/builtin_functions.h"
#include "gdextension/engine_interface.h"
#include "gdextension/variant.h"

namespace zeq::gdextension {

Array::Array() { builtins().array_empty(opaque_, nullptr); }

Array::Array(const Array& other) {
    const GDExtensionConstTypePtr args[] = {other.opaque_};
    builtins().array_copy(opaque_, args);
}

Array& Array::operator=(const Array& other) {
    if (this != &other) {
        // Copies into a temporary first, so `other` stays referenced while this storage is
        // destroyed and rebuilt.
        Array copy(other);
        builtins().array_destroy(opaque_);
        const GDExtensionConstTypePtr args[] = {copy.opaque_};
        builtins().array_copy(opaque_, args);
    }
    return *this;
}

Array::~Array() { builtins().array_destroy(opaque_); }

Array Array::copy_of(GDExtensionConstTypePtr raw) {
    Array out;
    builtins().array_destroy(out.opaque_);
    const GDExtensionConstTypePtr args[] = {raw};
    builtins().array_copy(out.opaque_, args);
    return out;
}

Array Array::from_packed_strings(GDExtensionConstTypePtr packed_strings) {
    Array out;
    builtins().array_destroy(out.opaque_);
    const GDExtensionConstTypePtr args[] = {packed_strings};
    builtins().array_from_strings(out.opaque_, args);
    return out;
}

int64_t Array::size() const {
    int64_t count = 0;
    // `size` is a builtin method with no arguments, and it writes its result into `count`.
    builtins().array_size(const_cast<unsigned char*>(opaque_), nullptr, &count, 0);
    return count;
}

Variant Array::get(int64_t index) const {
    // Checked here so the engine's index operator is never asked for an out-of-range element; a
    // null element pointer also gives Nil.
    if (index < 0 || index >= size()) {
        return Variant();
    }
    GDExtensionVariantPtr element = gde().array_operator_index_const(opaque_, index);
    return element == nullptr ? Variant() : Variant::copy_of(element);
}

void Array::append(const Variant& value) {
    const GDExtensionConstTypePtr args[] = {value.raw()};
    builtins().array_append(opaque_, args, nullptr, 1);
}

}  // namespace zeq::gdextension
