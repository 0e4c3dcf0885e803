/*
 * Built from templates. Param specializations turn an engine argument, given either as a Variant
 * or as a typed pointer, into a native parameter and describe it to the engine by Variant type and
 * metadata. Result specializations turn a native return value back into a Variant or write it into
 * a typed return slot. MethodWrapper takes its parameter and return types from a member function
 * type and reads the member function pointer out of the method userdata, held in a MethodRecord.
 * VirtualWrapper does the same for a member function fixed as a template argument, so it needs no
 * userdata.
 */
#pragma once

// The glue between an engine call and a native member function: one wrapper
// per native signature, instantiated from the member function's type, for
// both ways the engine calls (Variant arguments, and typed pointers when the
// caller knows the types). A Variant call with the wrong number of arguments
// or an argument the parameter's type does not take is refused with the
// engine's call error and never reaches the member function.

#include <gdextension_interface.h>

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "gdextension/variant.h"

namespace zeq::gdextension {

// What every instance of a registered class carries: the engine object it
// belongs to, set before its _init runs.
struct ExtensionInstance {
    GDExtensionObjectPtr owner = nullptr;
};

// Engine argument -> native parameter.
template <class P>
struct Param;

// Base of every Param except bool. kType and kMetadata describe the parameter to the engine, and
// accepts is consulted before any conversion.
template <class P, GDExtensionVariantType kVariantType,
          GDExtensionClassMethodArgumentMetadata kMeta = GDEXTENSION_METHOD_ARGUMENT_METADATA_NONE>
struct StrictParam {
    static constexpr GDExtensionVariantType kType = kVariantType;
    static constexpr GDExtensionClassMethodArgumentMetadata kMetadata = kMeta;
    // The engine's own rule for typed parameters: the same type, or one it
    // converts to this type without loss of meaning.
    static bool accepts(GDExtensionConstVariantPtr arg) { return variant_converts_to(arg, kType); }
};

template <>
struct Param<int64_t>
    : StrictParam<int64_t, GDEXTENSION_VARIANT_TYPE_INT, GDEXTENSION_METHOD_ARGUMENT_METADATA_INT_IS_INT64> {
    static int64_t from_variant(const Variant& v) { return v.to_int(); }
    // The typed path hands over a pointer to the value itself, so it is read at the native width
    // with no type test.
    static int64_t from_ptr(GDExtensionConstTypePtr p) { return *static_cast<const int64_t*>(p); }
};
template <>
struct Param<double>
    : StrictParam<double, GDEXTENSION_VARIANT_TYPE_FLOAT, GDEXTENSION_METHOD_ARGUMENT_METADATA_REAL_IS_DOUBLE> {
    static double from_variant(const Variant& v) { return v.to_real(); }
    static double from_ptr(GDExtensionConstTypePtr p) { return *static_cast<const double*>(p); }
};
template <>
struct Param<bool> {
    static constexpr GDExtensionVariantType kType = GDEXTENSION_VARIANT_TYPE_BOOL;
    static constexpr GDExtensionClassMethodArgumentMetadata kMetadata = GDEXTENSION_METHOD_ARGUMENT_METADATA_NONE;
    // Any value: a flag is read with the engine's truthiness test, so every
    // value a script counts as true switches it on.
    static bool accepts(GDExtensionConstVariantPtr) { return true; }
    static bool from_variant(const Variant& v) { return v.truthy(); }
    // Typed calls pass a GDExtensionBool rather than a C++ bool, so the value is read at that
    // width and any nonzero value counts as true.
    static bool from_ptr(GDExtensionConstTypePtr p) { return *static_cast<const GDExtensionBool*>(p) != 0; }
};
template <>
struct Param<String> : StrictParam<String, GDEXTENSION_VARIANT_TYPE_STRING> {
    static String from_variant(const Variant& v) { return v.to_string(); }
    // copy_of builds a new engine String from the caller's, so the parameter the member function
    // receives owns its own value.
    static String from_ptr(GDExtensionConstTypePtr p) { return String::copy_of(p); }
};
template <>
struct Param<Dictionary> : StrictParam<Dictionary, GDEXTENSION_VARIANT_TYPE_DICTIONARY> {
    static Dictionary from_variant(const Variant& v) { return v.to_dictionary(); }
    static Dictionary from_ptr(GDExtensionConstTypePtr p) { return Dictionary::copy_of(p); }
};
template <>
struct Param<Array> : StrictParam<Array, GDEXTENSION_VARIANT_TYPE_ARRAY> {
    static Array from_variant(const Variant& v) { return v.to_array(); }
    static Array from_ptr(GDExtensionConstTypePtr p) { return Array::copy_of(p); }
};
template <>
struct Param<PackedByteArray> : StrictParam<PackedByteArray, GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY> {
    static PackedByteArray from_variant(const Variant& v) { return v.to_bytes(); }
    static PackedByteArray from_ptr(GDExtensionConstTypePtr p) { return PackedByteArray::copy_of(p); }
};

// Native return value -> engine value.
template <class R>
struct Result;

template <>
struct Result<int64_t> {
    static constexpr GDExtensionVariantType kType = GDEXTENSION_VARIANT_TYPE_INT;
    static constexpr GDExtensionClassMethodArgumentMetadata kMetadata =
        GDEXTENSION_METHOD_ARGUMENT_METADATA_INT_IS_INT64;
    static Variant to_variant(int64_t value) { return Variant::from_int(value); }
    static void to_ptr(GDExtensionTypePtr r, int64_t value) { *static_cast<int64_t*>(r) = value; }
};
template <>
struct Result<double> {
    static constexpr GDExtensionVariantType kType = GDEXTENSION_VARIANT_TYPE_FLOAT;
    static constexpr GDExtensionClassMethodArgumentMetadata kMetadata =
        GDEXTENSION_METHOD_ARGUMENT_METADATA_REAL_IS_DOUBLE;
    static Variant to_variant(double value) { return Variant::from_real(value); }
    static void to_ptr(GDExtensionTypePtr r, double value) { *static_cast<double*>(r) = value; }
};
template <>
struct Result<bool> {
    static constexpr GDExtensionVariantType kType = GDEXTENSION_VARIANT_TYPE_BOOL;
    static constexpr GDExtensionClassMethodArgumentMetadata kMetadata = GDEXTENSION_METHOD_ARGUMENT_METADATA_NONE;
    static Variant to_variant(bool value) { return Variant::from_bool(value); }
    // The return slot is a GDExtensionBool, so true is written as 1 and false as 0.
    static void to_ptr(GDExtensionTypePtr r, bool value) { *static_cast<GDExtensionBool*>(r) = value ? 1 : 0; }
};
// Return slots of these types already hold a constructed engine value. to_ptr therefore uses
// assign_to, which destroys the old value before copying in, instead of writing raw bytes.
template <class V, GDExtensionVariantType kVariantType>
struct ValueResult {
    static constexpr GDExtensionVariantType kType = kVariantType;
    static constexpr GDExtensionClassMethodArgumentMetadata kMetadata = GDEXTENSION_METHOD_ARGUMENT_METADATA_NONE;
    static void to_ptr(GDExtensionTypePtr r, const V& value) { value.assign_to(r); }
};
template <>
struct Result<String> : ValueResult<String, GDEXTENSION_VARIANT_TYPE_STRING> {
    static Variant to_variant(const String& value) { return Variant::from_string(value); }
};
template <>
struct Result<Dictionary> : ValueResult<Dictionary, GDEXTENSION_VARIANT_TYPE_DICTIONARY> {
    static Variant to_variant(const Dictionary& value) { return Variant::from_dictionary(value); }
};
template <>
struct Result<PackedByteArray> : ValueResult<PackedByteArray, GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY> {
    static Variant to_variant(const PackedByteArray& value) { return Variant::from_bytes(value); }
};

// The method data the engine keeps for one registered method.
template <class Function>
struct MethodRecord {
    // call and ptrcall cast method_userdata back to this type, so registration must pass a
    // MethodRecord whose Function matches the wrapper's signature exactly.
    Function function;
};

template <class T, class R, class... A>
struct MethodWrapper {
    using Function = R (T::*)(A...);
    static constexpr int kArity = static_cast<int>(sizeof...(A));
    // Holds one entry per parameter plus a trailing NIL, so the array is never zero-sized for a
    // method with no parameters. call reports kParameterTypes[refused] as the expected type.
    static constexpr GDExtensionVariantType kParameterTypes[kArity + 1] = {Param<std::decay_t<A>>::kType...,
                                                                           GDEXTENSION_VARIANT_TYPE_NIL};

    static void call(void* method_userdata, GDExtensionClassInstancePtr instance,
                     const GDExtensionConstVariantPtr* args, GDExtensionInt count, GDExtensionVariantPtr r_return,
                     GDExtensionCallError* r_error) {
        // Set first so that every path which returns without an error leaves OK in place.
        r_error->error = GDEXTENSION_CALL_OK;
        if (instance == nullptr) {
            r_error->error = GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL;
            return;
        }
        // Example: a two-parameter method called with one argument gets TOO_FEW_ARGUMENTS with
        // expected 2. Called with three, it gets TOO_MANY_ARGUMENTS with expected 2.
        if (count != kArity) {
            r_error->error =
                count < kArity ? GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS : GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS;
            r_error->expected = kArity;
            return;
        }
        // All arguments are tested before any is converted. A refused one stops the call before
        // the member function runs, and nothing is converted.
        const int refused = first_refused(args, std::index_sequence_for<A...>{});
        if (refused >= 0) {
            r_error->error = GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT;
            r_error->argument = refused;
            r_error->expected = kParameterTypes[refused];
            return;
        }
        const auto* record = static_cast<const MethodRecord<Function>*>(method_userdata);
        invoke_with_variants(static_cast<T*>(instance), record->function, args, r_return,
                             std::index_sequence_for<A...>{});
    }

    static void ptrcall(void* method_userdata, GDExtensionClassInstancePtr instance,
                        const GDExtensionConstTypePtr* args, GDExtensionTypePtr r_ret) {
        // ptrcall has no error out-parameter, so a null instance returns silently and leaves the
        // return slot as it was.
        if (instance == nullptr) {
            return;
        }
        const auto* record = static_cast<const MethodRecord<Function>*>(method_userdata);
        invoke_with_pointers(static_cast<T*>(instance), record->function, args, r_ret, std::index_sequence_for<A...>{});
    }

private:
    // The index of the first argument the parameter's type refuses; -1 for none.
    template <std::size_t... I>
    static int first_refused(const GDExtensionConstVariantPtr* args, std::index_sequence<I...>) {
        (void)args;
        // The fold tests parameters in order. Once one refuses, refused is no longer -1 and the
        // remaining tests are skipped by &&. Example: if argument 0 passes and argument 1 fails,
        // refused becomes 1 and argument 2 is never tested.
        int refused = -1;
        ((refused < 0 && !Param<std::decay_t<A>>::accepts(args[I]) ? refused = static_cast<int>(I) : 0), ...);
        return refused;
    }

    template <std::size_t... I>
    static void invoke_with_variants(T* self, Function function, const GDExtensionConstVariantPtr* args,
                                     GDExtensionVariantPtr r_return, std::index_sequence<I...>) {
        (void)args;
        // Braced initialisation converts the arguments in declaration order.
        std::tuple<std::decay_t<A>...> values{Param<std::decay_t<A>>::from_variant(Variant::copy_of(args[I]))...};
        if constexpr (std::is_void_v<R>) {
            (self->*function)(std::get<I>(values)...);
            (void)r_return;
        } else {
            // The return value becomes a temporary Variant, and assign_to writes it over the
            // engine's return slot, destroying whatever the slot held.
            Result<std::decay_t<R>>::to_variant((self->*function)(std::get<I>(values)...)).assign_to(r_return);
        }
    }

    template <std::size_t... I>
    static void invoke_with_pointers(T* self, Function function, const GDExtensionConstTypePtr* args,
                                     GDExtensionTypePtr r_ret, std::index_sequence<I...>) {
        (void)args;
        // This path has no accepts test: each pointer is read as the parameter's native type.
        std::tuple<std::decay_t<A>...> values{Param<std::decay_t<A>>::from_ptr(args[I])...};
        if constexpr (std::is_void_v<R>) {
            (self->*function)(std::get<I>(values)...);
            (void)r_ret;
        } else {
            // Value types overwrite the slot through assign_to; int64_t, double and bool are
            // stored directly.
            Result<std::decay_t<R>>::to_ptr(r_ret, (self->*function)(std::get<I>(values)...));
        }
    }
};

// A virtual method's call from the engine: typed pointers in, typed pointer out.
template <auto Method>
struct VirtualWrapper;

// Partial specialization recovers T, R and A from the type of the member function given as the
// template argument.
template <class T, class R, class... A, R (T::*Method)(A...)>
struct VirtualWrapper<Method> {
    static void call(GDExtensionClassInstancePtr instance, const GDExtensionConstTypePtr* args,
                     GDExtensionTypePtr r_ret) {
        // A null instance is ignored, leaving r_ret as it was.
        if (instance != nullptr) {
            invoke(static_cast<T*>(instance), args, r_ret, std::index_sequence_for<A...>{});
        }
    }

private:
    template <std::size_t... I>
    static void invoke(T* self, const GDExtensionConstTypePtr* args, GDExtensionTypePtr r_ret,
                       std::index_sequence<I...>) {
        (void)args;
        std::tuple<std::decay_t<A>...> values{Param<std::decay_t<A>>::from_ptr(args[I])...};
        if constexpr (std::is_void_v<R>) {
            (self->*Method)(std::get<I>(values)...);
            (void)r_ret;
        } else {
            Result<std::decay_t<R>>::to_ptr(r_ret, (self->*Method)(std::get<I>(values)...));
        }
    }
};

}  // namespace zeq::gdextension
