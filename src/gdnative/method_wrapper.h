#pragma once

// The glue between an engine method call (an array of Variants) and a native
// member function: one wrapper per native signature, instantiated from the
// member function's type.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "gdnative/engine_api.h"
#include "gdnative/engine_variant.h"

namespace zeq::gdnative {

// Reports a call whose argument count differs from the declared one.
void report_argument_count_mismatch(const char* class_name, const char* method_name, int declared, int given);

// Engine argument -> native parameter, with the engine's own conversions.
template <class P>
struct ParameterFrom;

template <>
struct ParameterFrom<int64_t> {
    static int64_t convert(const Variant& v) { return v.to_int(); }
};
template <>
struct ParameterFrom<double> {
    static double convert(const Variant& v) { return v.to_real(); }
};
template <>
struct ParameterFrom<bool> {
    // Truthiness, so any value a script counts as true switches a flag on.
    static bool convert(const Variant& v) { return v.truthy(); }
};
template <>
struct ParameterFrom<String> {
    static String convert(const Variant& v) { return v.to_string(); }
};
template <>
struct ParameterFrom<PoolByteArray> {
    static PoolByteArray convert(const Variant& v) { return v.to_bytes(); }
};
template <>
struct ParameterFrom<Dictionary> {
    static Dictionary convert(const Variant& v) { return v.to_dictionary(); }
};

// Native return value -> engine Variant.
inline Variant result_to_variant(const String& value) { return Variant::from_string(value); }
inline Variant result_to_variant(bool value) { return Variant::from_bool(value); }
inline Variant result_to_variant(int64_t value) { return Variant::from_int(value); }
inline Variant result_to_variant(const Dictionary& value) { return Variant::from_dictionary(value); }

// The method data block the engine keeps for one registered method. The names
// are string literals (static storage); they only serve error messages.
template <class Function>
struct MethodRecord {
    Function function;
    const char* class_name;
    const char* method_name;
};

template <class T, class R, class... A>
struct MethodWrapper {
    using Function = R (T::*)(A...);
    static constexpr int kArity = static_cast<int>(sizeof...(A));

    static GDCALLINGCONV godot_variant call(godot_object*, void* method_data, void* user_data, int argc,
                                            godot_variant** argv) {
        const auto* record = static_cast<const MethodRecord<Function>*>(method_data);
        // A call with another number of arguments never reaches the member
        // function: nothing reads past the engine's array.
        if (argc != kArity || (kArity > 0 && argv == nullptr) || user_data == nullptr) {
            report_argument_count_mismatch(record->class_name, record->method_name, kArity, argc);
            return Variant().release();
        }
        return invoke(static_cast<T*>(user_data), record->function, argv, std::index_sequence_for<A...>{}).release();
    }

private:
    template <std::size_t... I>
    static Variant invoke(T* self, Function function, godot_variant** argv, std::index_sequence<I...>) {
        (void)argv;
        // Braced initialisation converts the arguments in declaration order.
        std::tuple<std::decay_t<A>...> args{ParameterFrom<std::decay_t<A>>::convert(Variant::copy_of(argv[I]))...};
        if constexpr (std::is_void_v<R>) {
            (self->*function)(std::get<I>(args)...);
            return Variant();
        } else {
            return result_to_variant((self->*function)(std::get<I>(args)...));
        }
    }
};

}  // namespace zeq::gdnative
