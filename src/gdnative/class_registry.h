#pragma once

// Registers native script classes with the engine (NativeScript 1.0 and 1.1).
// For each class, in this order: its type in the type database, the class
// itself with create and destroy callbacks, its type tag, then its methods
// and signals in the order the class registers them.

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "gdnative/engine_api.h"
#include "gdnative/method_wrapper.h"
#include "gdnative/script_instance.h"
#include "gdnative/type_database.h"

namespace zeq::gdnative {

// One signal argument: its name and engine Variant type.
struct SignalArgument {
    const char* name;
    godot_variant_type type;
};

// Registers a signal; arguments keep their declaration order.
void register_signal(const char* class_name, const char* signal_name, const std::vector<SignalArgument>& arguments);

// The engine's entry for a method call.
using MethodCallback = decltype(godot_instance_method{}.method);

// Registers one method with RPC disabled; `method_data` is released with the
// engine's free function when the engine drops the method.
void register_method(const char* class_name, const char* method_name, MethodCallback wrapper, void* method_data);

// Memory the engine may release with its own free function.
void* engine_alloc(size_t bytes);

// T derives from ScriptInstance, is default-constructible, has `void _init()`
// and `static void destroy(T*)`; the engine owns each instance through its
// owner object.
template <class T>
class ClassRegistration {
public:
    // `class_name` and `base_name` must be string literals.
    ClassRegistration(const char* class_name, const char* base_name) : class_name_(class_name) {
        const EngineApi& api = engine();
        record_type(class_name, type_tag_of<T>(), base_name, engine_class_tag(base_name));

        godot_instance_create_func create{};
        create.create_func = &ClassRegistration::create;
        godot_instance_destroy_func destroy{};
        destroy.destroy_func = &ClassRegistration::destroy;
        api.nativescript->godot_nativescript_register_class(api.nativescript_handle, class_name, base_name, create,
                                                            destroy);
        api.nativescript_1_1->godot_nativescript_set_type_tag(api.nativescript_handle, class_name, type_tag_of<T>());
    }

    // `name` must be a string literal.
    template <class R, class... A>
    void method(const char* name, R (T::*function)(A...)) {
        using Wrapper = MethodWrapper<T, R, A...>;
        using Record = MethodRecord<typename Wrapper::Function>;
        void* block = engine_alloc(sizeof(Record));
        if (block == nullptr) {
            print_engine_error("out of memory while registering a method", name);
            return;
        }
        new (block) Record{function, class_name_, name};
        register_method(class_name_, name, &Wrapper::call, block);
    }

    void signal(const char* name, const std::vector<SignalArgument>& arguments) {
        register_signal(class_name_, name, arguments);
    }

private:
    static GDCALLINGCONV void* create(godot_object* owner, void*) {
        T* instance = new (std::nothrow) T();
        if (instance == nullptr) {
            return nullptr;
        }
        instance->owner = owner;
        instance->type_tag = type_tag_of<T>();
        instance->_init();
        return instance;
    }

    static GDCALLINGCONV void destroy(godot_object*, void*, void* user_data) {
        if (user_data != nullptr) {
            T::destroy(static_cast<T*>(user_data));
        }
    }

    const char* class_name_;
};

}  // namespace zeq::gdnative
