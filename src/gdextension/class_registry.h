#pragma once

// Registers the extension's classes with the engine: the class itself (one
// creation-info version, GDExtensionClassCreationInfo4), its methods with
// their argument and return types, its signals, its properties and the
// engine virtual methods it implements, each matched by name and by the
// hash of its signature in the engine's API file. Everything registered is
// unregistered, and every record freed, when the extension deinitializes.

#include <gdextension_interface.h>

#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "gdextension/engine_calls.h"
#include "gdextension/engine_interface.h"
#include "gdextension/method_wrapper.h"
#include "gdextension/string_name.h"
#include "zeq_godot4_api.gen.h"

namespace zeq::gdextension {

// One argument of a signal, or a property: its name and engine type.
struct TypedName {
    const char* name;
    GDExtensionVariantType type;
};

struct ClassRecord;

// One registered method, as the engine's registration call wants it.
struct MethodDescription {
    const char* name = nullptr;
    void* userdata = nullptr;
    void (*release)(void*) = nullptr;  // frees `userdata` at deinitialize
    GDExtensionClassMethodCall call = nullptr;
    GDExtensionClassMethodPtrCall ptrcall = nullptr;
    bool has_return = false;
    GDExtensionVariantType return_type = GDEXTENSION_VARIANT_TYPE_NIL;
    GDExtensionClassMethodArgumentMetadata return_metadata = GDEXTENSION_METHOD_ARGUMENT_METADATA_NONE;
    std::vector<TypedName> arguments;
    std::vector<GDExtensionClassMethodArgumentMetadata> argument_metadata;
};

ClassRecord* register_class(const char* class_name, const char* base_name, GDExtensionClassCreateInstance2 create,
                            GDExtensionClassFreeInstance free);
void register_method(ClassRecord* record, const MethodDescription& method);
void register_signal(ClassRecord* record, const char* name, const std::vector<TypedName>& arguments);
// `setter` empty for a read-only property.
void register_property(ClassRecord* record, const TypedName& property, const char* setter, const char* getter);
// False when the engine's API file has no virtual `name` in `declaring_class`.
bool register_virtual(ClassRecord* record, const char* declaring_class, const char* name,
                      GDExtensionClassCallVirtual call);

// Makes the engine object of a new instance: the base class's object, with
// `instance` set as this class's part of it.
GDExtensionObjectPtr construct_instance_object(void* class_userdata, GDExtensionClassInstancePtr instance);
// The class name of a record (for messages).
const char* class_name_of(void* class_userdata);

// At deinitialize: every class, newest first, and every record.
void unregister_classes();
// How many classes are registered now.
size_t registered_class_count();

// T derives from ExtensionInstance, is default-constructible, has
// `void _init()` and `static void destroy(T*)`.
template <class T>
class ClassRegistration {
public:
    ClassRegistration(const char* class_name, const char* base_name)
        : record_(register_class(class_name, base_name, &ClassRegistration::create, &ClassRegistration::free)) {}

    bool registered() const { return record_ != nullptr; }

    // `argument_names` in the order of the parameters.
    template <class R, class... A>
    void method(const char* name, R (T::*function)(A...), std::initializer_list<const char*> argument_names = {}) {
        using Wrapper = MethodWrapper<T, R, A...>;
        using Record = MethodRecord<typename Wrapper::Function>;
        if (record_ == nullptr) {
            return;
        }
        MethodDescription d;
        d.name = name;
        d.userdata = new Record{function};
        d.release = [](void* userdata) { delete static_cast<Record*>(userdata); };
        d.call = &Wrapper::call;
        d.ptrcall = &Wrapper::ptrcall;
        if constexpr (!std::is_void_v<R>) {
            d.has_return = true;
            d.return_type = Result<std::decay_t<R>>::kType;
            d.return_metadata = Result<std::decay_t<R>>::kMetadata;
        }
        const GDExtensionVariantType types[] = {Param<std::decay_t<A>>::kType..., GDEXTENSION_VARIANT_TYPE_NIL};
        const GDExtensionClassMethodArgumentMetadata metadata[] = {Param<std::decay_t<A>>::kMetadata...,
                                                                   GDEXTENSION_METHOD_ARGUMENT_METADATA_NONE};
        const char* const* names = argument_names.begin();
        for (size_t i = 0; i < sizeof...(A); ++i) {
            d.arguments.push_back({i < argument_names.size() ? names[i] : "", types[i]});
            d.argument_metadata.push_back(metadata[i]);
        }
        register_method(record_, d);
    }

    void signal(const char* name, const std::vector<TypedName>& arguments = {}) {
        if (record_ != nullptr) {
            register_signal(record_, name, arguments);
        }
    }

    // A property read (and written, with a setter) through registered methods.
    void property(const TypedName& property, const char* setter, const char* getter) {
        if (record_ != nullptr) {
            register_property(record_, property, setter, getter);
        }
    }

    // An engine virtual method of `declaring_class` (the base class or one of
    // its ancestors), implemented by the member function `Method`.
    template <auto Method>
    void virtual_method(const char* declaring_class, const char* name) {
        if (record_ != nullptr) {
            register_virtual(record_, declaring_class, name, &VirtualWrapper<Method>::call);
        }
    }

    // The same with a call function written by hand (pointer arguments the
    // typed wrapper does not know).
    void virtual_call(const char* declaring_class, const char* name, GDExtensionClassCallVirtual call) {
        if (record_ != nullptr) {
            register_virtual(record_, declaring_class, name, call);
        }
    }

private:
    static GDExtensionObjectPtr create(void* class_userdata, GDExtensionBool notify_postinitialize) {
        T* instance = new (std::nothrow) T();
        if (instance == nullptr) {
            print_engine_error("out of memory", class_name_of(class_userdata));
            return nullptr;
        }
        GDExtensionObjectPtr object = construct_instance_object(class_userdata, instance);
        if (object == nullptr) {
            delete instance;
            return nullptr;
        }
        instance->owner = object;
        instance->_init();
        if (notify_postinitialize) {
            send_notification(object, api::Object_NOTIFICATION_POSTINITIALIZE);
        }
        return object;
    }

    static void free(void*, GDExtensionClassInstancePtr instance) {
        if (instance != nullptr) {
            T::destroy(static_cast<T*>(instance));
        }
    }

    ClassRecord* record_;
};

}  // namespace zeq::gdextension
