#pragma once

// The engine's functions for its built-in types (constructors, destructors,
// methods, operators and Variant conversions), looked up once when the
// extension initializes and forgotten when it deinitializes. Methods are
// found by name and by the hash in the engine's API file.

#include <gdextension_interface.h>

#include <string>

namespace zeq::gdextension {

struct BuiltinFunctions {
    GDExtensionPtrConstructor string_empty = nullptr;
    GDExtensionPtrConstructor string_copy = nullptr;
    GDExtensionPtrDestructor string_destroy = nullptr;

    GDExtensionPtrConstructor string_name_copy = nullptr;
    GDExtensionPtrDestructor string_name_destroy = nullptr;
    GDExtensionPtrOperatorEvaluator string_name_equal = nullptr;

    GDExtensionPtrConstructor dictionary_empty = nullptr;
    GDExtensionPtrConstructor dictionary_copy = nullptr;
    GDExtensionPtrDestructor dictionary_destroy = nullptr;
    GDExtensionPtrBuiltInMethod dictionary_size = nullptr;
    GDExtensionPtrBuiltInMethod dictionary_has = nullptr;
    GDExtensionPtrBuiltInMethod dictionary_keys = nullptr;

    GDExtensionPtrConstructor array_empty = nullptr;
    GDExtensionPtrConstructor array_copy = nullptr;
    GDExtensionPtrConstructor array_from_strings = nullptr;
    GDExtensionPtrDestructor array_destroy = nullptr;
    GDExtensionPtrBuiltInMethod array_size = nullptr;
    GDExtensionPtrBuiltInMethod array_append = nullptr;

    GDExtensionPtrConstructor bytes_empty = nullptr;
    GDExtensionPtrConstructor bytes_copy = nullptr;
    GDExtensionPtrDestructor bytes_destroy = nullptr;
    GDExtensionPtrBuiltInMethod bytes_size = nullptr;
    GDExtensionPtrBuiltInMethod bytes_resize = nullptr;

    GDExtensionPtrConstructor int32s_from_array = nullptr;
    GDExtensionPtrDestructor int32s_destroy = nullptr;

    GDExtensionPtrConstructor strings_empty = nullptr;
    GDExtensionPtrDestructor strings_destroy = nullptr;

    // Variant <-> value, by Variant type.
    GDExtensionVariantFromTypeConstructorFunc from_type[GDEXTENSION_VARIANT_TYPE_VARIANT_MAX] = {};
    GDExtensionTypeFromVariantConstructorFunc to_type[GDEXTENSION_VARIANT_TYPE_VARIANT_MAX] = {};
};

// False, naming the first function the engine did not give, when one is
// missing; nothing is kept then.
bool load_builtin_functions(std::string& missing);
void forget_builtin_functions();

// Only valid between load_builtin_functions and forget_builtin_functions.
const BuiltinFunctions& builtins();

}  // namespace zeq::gdextension
