/*
 * Looks up the engine's function pointers for the built-in types this extension uses and keeps
 * them in one global table. The Loader notes the first lookup that comes back null, after which
 * builtin-method lookups are skipped. On any failure the whole table is reset, so builtins() never
 * holds a partial set. forget_builtin_functions resets it too.
 */
#include "gdextension/builtin_functions.h"

#include "gdextension/engine_interface.h"
#include "gdextension/string_name.h"
#include "zeq_godot4_api.gen.h"

namespace zeq::gdextension {
namespace {

// Read through builtins(); every entry is null while nothing is loaded.
BuiltinFunctions g_builtins;

// Collects lookups for one load, writing the name of the first missing function into the caller's
// string.
class Loader {
public:
    explicit Loader(std::string& missing) : missing_(missing) {}

    bool ok() const { return ok_; }

    GDExtensionPtrConstructor constructor(GDExtensionVariantType type, int32_t index, const char* what) {
        return check(gde().variant_get_ptr_constructor(type, index), what);
    }

    GDExtensionPtrDestructor destructor(GDExtensionVariantType type, const char* what) {
        return check(gde().variant_get_ptr_destructor(type), what);
    }

    // The hash comes from the API file, and 0 means the file does not list the method, so it
    // counts as missing without asking the engine. The StringName lives only for this lookup.
    GDExtensionPtrBuiltInMethod method(GDExtensionVariantType type, const char* type_name, const char* method) {
        if (!ok_) {
            return nullptr;  // the StringName destructor may be the one missing
        }
        const int64_t hash = api::builtin_method_hash(type_name, method);
        const StringName name(method);
        return check(hash == 0 ? nullptr : gde().variant_get_ptr_builtin_method(type, name.raw(), hash), method);
    }

    // Only the first null is recorded, so `missing` names the earliest failure in load order. The
    // function is returned unchanged so each lookup is one assignment.
    template <class F>
    F check(F function, const char* what) {
        if (function == nullptr && ok_) {
            ok_ = false;
            missing_ = what;
        }
        return function;
    }

private:
    std::string& missing_;
    bool ok_ = true;
};

}  // namespace

bool load_builtin_functions(std::string& missing) {
    // Reset first, so a reload never mixes old pointers with new ones.
    g_builtins = BuiltinFunctions{};
    // Filled in place: the method lookups below name methods with StringNames,
    // whose destructor is the first thing loaded.
    BuiltinFunctions& b = g_builtins;
    Loader l(missing);
    constexpr auto kString = GDEXTENSION_VARIANT_TYPE_STRING;
    constexpr auto kStringName = GDEXTENSION_VARIANT_TYPE_STRING_NAME;
    constexpr auto kDictionary = GDEXTENSION_VARIANT_TYPE_DICTIONARY;
    constexpr auto kArray = GDEXTENSION_VARIANT_TYPE_ARRAY;
    constexpr auto kBytes = GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY;
    constexpr auto kInt32s = GDEXTENSION_VARIANT_TYPE_PACKED_INT32_ARRAY;
    constexpr auto kStrings = GDEXTENSION_VARIANT_TYPE_PACKED_STRING_ARRAY;

    b.string_name_destroy = l.destructor(kStringName, "~StringName");
    b.string_empty = l.constructor(kString, api::kStringConstructorEmpty, "String()");
    b.string_copy = l.constructor(kString, api::kStringConstructorFromString, "String(String)");
    b.string_destroy = l.destructor(kString, "~String");

    b.string_name_copy =
        l.constructor(kStringName, api::kStringNameConstructorFromStringName, "StringName(StringName)");
    // Obtained as an operator evaluator, not a method; find_virtual uses it to compare virtual
    // names.
    b.string_name_equal =
        l.check(gde().variant_get_ptr_operator_evaluator(GDEXTENSION_VARIANT_OP_EQUAL, kStringName, kStringName),
                "StringName == StringName");

    b.dictionary_empty = l.constructor(kDictionary, api::kDictionaryConstructorEmpty, "Dictionary()");
    b.dictionary_copy = l.constructor(kDictionary, api::kDictionaryConstructorFromDictionary, "Dictionary(Dictionary)");
    b.dictionary_destroy = l.destructor(kDictionary, "~Dictionary");
    // From here on, a failure earlier in the list makes these lookups return null without querying
    // the engine.
    b.dictionary_size = l.method(kDictionary, "Dictionary", "size");
    b.dictionary_has = l.method(kDictionary, "Dictionary", "has");
    b.dictionary_keys = l.method(kDictionary, "Dictionary", "keys");

    b.array_empty = l.constructor(kArray, api::kArrayConstructorEmpty, "Array()");
    b.array_copy = l.constructor(kArray, api::kArrayConstructorFromArray, "Array(Array)");
    b.array_from_strings =
        l.constructor(kArray, api::kArrayConstructorFromPackedStringArray, "Array(PackedStringArray)");
    b.array_destroy = l.destructor(kArray, "~Array");
    b.array_size = l.method(kArray, "Array", "size");
    b.array_append = l.method(kArray, "Array", "append");

    b.bytes_empty = l.constructor(kBytes, api::kPackedByteArrayConstructorEmpty, "PackedByteArray()");
    b.bytes_copy =
        l.constructor(kBytes, api::kPackedByteArrayConstructorFromPackedByteArray, "PackedByteArray(PackedByteArray)");
    b.bytes_destroy = l.destructor(kBytes, "~PackedByteArray");
    b.bytes_size = l.method(kBytes, "PackedByteArray", "size");
    b.bytes_resize = l.method(kBytes, "PackedByteArray", "resize");

    b.int32s_from_array = l.constructor(kInt32s, api::kPackedInt32ArrayConstructorFromArray, "PackedInt32Array(Array)");
    b.int32s_destroy = l.destructor(kInt32s, "~PackedInt32Array");

    b.strings_empty = l.constructor(kStrings, api::kPackedStringArrayConstructorEmpty, "PackedStringArray()");
    b.strings_destroy = l.destructor(kStrings, "~PackedStringArray");

    // Starts at BOOL, so NIL at index 0 is skipped and from_type[0] and to_type[0] stay null. A
    // null conversion for any other type fails the whole load, as "Variant(value)" or
    // "value(Variant)".
    for (int type = GDEXTENSION_VARIANT_TYPE_BOOL; type < GDEXTENSION_VARIANT_TYPE_VARIANT_MAX; ++type) {
        const auto variant_type = static_cast<GDExtensionVariantType>(type);
        b.from_type[type] = l.check(gde().get_variant_from_type_constructor(variant_type), "Variant(value)");
        b.to_type[type] = l.check(gde().get_variant_to_type_constructor(variant_type), "value(Variant)");
    }
    if (!l.ok()) {
        g_builtins = BuiltinFunctions{};
        return false;
    }
    return true;
}

// After this, every entry is null until the next load.
void forget_builtin_functions() { g_builtins = BuiltinFunctions{}; }

const BuiltinFunctions& builtins() { return g_builtins; }

}  // namespace zeq::gdextension
