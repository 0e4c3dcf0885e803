/*
 * Registers extension classes with the engine, along with their methods, signals, properties and
 * virtual overrides, and unregisters them in reverse order. Each class gets a heap ClassRecord.
 * Its address is the class userdata the engine hands back to find_virtual,
 * construct_instance_object and class_name_of. Records stay in g_classes, so those pointers stay
 * valid until unregister_classes. Property and argument descriptions are built in temporaries that
 * own their names, because the engine copies them during each call. Method userdata is released
 * only after its class is unregistered.
 */
#include "gdextension/class_registry.h"

#include <memory>
#include <mutex>

#include "gdextension/builtin_functions.h"

namespace zeq::gdextension {

// A virtual this class overrides: its name, its hash from the API file, and the function the
// engine calls.
struct VirtualEntry {
    std::string name;
    int64_t hash;
    GDExtensionClassCallVirtual call;
};

// Per-class state, reached from the engine through the class userdata pointer.
struct ClassRecord {
    std::string class_name;
    std::string base_name;
    std::vector<VirtualEntry> virtuals;
    // Method data the engine holds until the class is unregistered.
    std::vector<std::pair<void*, void (*)(void*)>> method_data;
};

namespace {

// Registration order; plain containers only, empty outside the extension's life.
std::vector<std::unique_ptr<ClassRecord>> g_classes;

// A property description whose names live as long as this object.
class PropertyInfo {
public:
    // info_ points into this object's own StringNames and String. That is why copying is deleted:
    // a copy would still point at the original's names. The class name and hint are empty, with
    // hint NONE and usage DEFAULT.
    PropertyInfo(const char* name, GDExtensionVariantType type) : name_(name) {
        info_.type = type;
        info_.name = name_.raw();
        info_.class_name = class_name_.raw();
        info_.hint = static_cast<uint32_t>(api::PropertyHint_PROPERTY_HINT_NONE);
        info_.hint_string = hint_.raw();
        info_.usage = static_cast<uint32_t>(api::PropertyUsageFlags_PROPERTY_USAGE_DEFAULT);
    }
    PropertyInfo(const PropertyInfo&) = delete;
    PropertyInfo& operator=(const PropertyInfo&) = delete;

    GDExtensionPropertyInfo* info() { return &info_; }

private:
    StringName name_;
    StringName class_name_;
    String hint_;
    GDExtensionPropertyInfo info_{};
};

// The engine copies each description during the registration call.
class PropertyList {
public:
    // Each PropertyInfo is on the heap, so its address stays fixed while holders_ grows. infos_
    // holds copies whose name pointers still point into the holders. An empty list gives null data
    // and size 0.
    explicit PropertyList(const std::vector<TypedName>& entries) {
        for (const TypedName& entry : entries) {
            holders_.push_back(std::make_unique<PropertyInfo>(entry.name, entry.type));
            infos_.push_back(*holders_.back()->info());
        }
    }

    GDExtensionPropertyInfo* data() { return infos_.empty() ? nullptr : infos_.data(); }
    size_t size() const { return infos_.size(); }

private:
    std::vector<std::unique_ptr<PropertyInfo>> holders_;
    std::vector<GDExtensionPropertyInfo> infos_;
};

// The hash is checked first, narrowed to the 32 bits the engine passes. The names are then
// compared as StringNames with the engine's == operator. Null means the class does not override
// that virtual.
GDExtensionClassCallVirtual find_virtual(void* class_userdata, GDExtensionConstStringNamePtr name, uint32_t hash) {
    const auto* record = static_cast<const ClassRecord*>(class_userdata);
    for (const VirtualEntry& entry : record->virtuals) {
        if (static_cast<uint32_t>(entry.hash) != hash) {
            continue;  // another signature: not ours, whatever its name
        }
        GDExtensionBool same = 0;
        builtins().string_name_equal(kept_name(entry.name).raw(), name, &same);
        if (same != 0) {
            return entry.call;
        }
    }
    return nullptr;
}

}  // namespace

// The record's address is given as class_userdata before it moves into g_classes; moving the
// unique_ptr keeps that address. The class is concrete, not abstract, exposed and not a runtime
// class. The returned pointer lives until unregister_classes.
ClassRecord* register_class(const char* class_name, const char* base_name, GDExtensionClassCreateInstance2 create,
                            GDExtensionClassFreeInstance free) {
    auto record = std::make_unique<ClassRecord>();
    record->class_name = class_name;
    record->base_name = base_name;

    GDExtensionClassCreationInfo4 info{};
    info.is_virtual = 0;
    info.is_abstract = 0;
    info.is_exposed = 1;
    info.is_runtime = 0;
    info.create_instance_func = create;
    info.free_instance_func = free;
    info.get_virtual_func = &find_virtual;
    info.class_userdata = record.get();
    gde().classdb_register_extension_class4(gde().library, kept_name(class_name).raw(), kept_name(base_name).raw(),
                                            &info);
    g_classes.push_back(std::move(record));
    return g_classes.back().get();
}

void register_method(ClassRecord* record, const MethodDescription& method) {
    // Kept so unregister_classes can release it once the class is gone; `release` is called there
    // without a null check.
    record->method_data.emplace_back(method.userdata, method.release);

    PropertyList arguments(method.arguments);
    // Always built, but passed only when the method has a return value.
    PropertyInfo return_info("", method.return_type);
    std::vector<GDExtensionClassMethodArgumentMetadata> metadata = method.argument_metadata;

    GDExtensionClassMethodInfo info{};
    info.name = const_cast<GDExtensionStringNamePtr>(kept_name(method.name).raw());
    info.method_userdata = method.userdata;
    info.call_func = method.call;
    info.ptrcall_func = method.ptrcall;
    info.method_flags = GDEXTENSION_METHOD_FLAGS_DEFAULT;
    info.has_return_value = method.has_return ? 1 : 0;
    info.return_value_info = method.has_return ? return_info.info() : nullptr;
    info.return_value_metadata = method.return_metadata;
    info.argument_count = static_cast<uint32_t>(arguments.size());
    info.arguments_info = arguments.data();
    info.arguments_metadata = metadata.empty() ? nullptr : metadata.data();
    // No default arguments, so callers must pass every argument.
    info.default_argument_count = 0;
    info.default_arguments = nullptr;
    gde().classdb_register_extension_class_method(gde().library, kept_name(record->class_name).raw(), &info);
}

void register_signal(ClassRecord* record, const char* name, const std::vector<TypedName>& arguments) {
    PropertyList list(arguments);
    gde().classdb_register_extension_class_signal(gde().library, kept_name(record->class_name).raw(),
                                                  kept_name(name).raw(), list.data(),
                                                  static_cast<GDExtensionInt>(list.size()));
}

void register_property(ClassRecord* record, const TypedName& property, const char* setter, const char* getter) {
    PropertyInfo info(property.name, property.type);
    // A null setter is passed as an empty name; the getter name is used as given.
    const StringName setter_name(setter == nullptr ? "" : setter);
    const StringName getter_name(getter);
    gde().classdb_register_extension_class_property(gde().library, kept_name(record->class_name).raw(), info.info(),
                                                    setter_name.raw(), getter_name.raw());
}

// A hash of 0 means the API file has no such virtual on `declaring_class`. The override is then
// reported and not kept, so find_virtual never offers it. For class "Player", with "Node" and
// "_ready", the text would be "Player: the engine has no virtual Node._ready".
bool register_virtual(ClassRecord* record, const char* declaring_class, const char* name,
                      GDExtensionClassCallVirtual call) {
    const int64_t hash = api::class_method_hash(declaring_class, name);
    if (hash == 0) {
        const std::string what =
            std::string(record->class_name) + ": the engine has no virtual " + declaring_class + "." + name;
        print_engine_error(what.c_str(), "register_virtual");
        return false;
    }
    record->virtuals.push_back({name, hash, call});
    return true;
}

// Builds an object of the engine base class, then attaches `instance` to it under this class's
// name. If construction fails it returns null and attaches nothing.
GDExtensionObjectPtr construct_instance_object(void* class_userdata, GDExtensionClassInstancePtr instance) {
    const auto* record = static_cast<const ClassRecord*>(class_userdata);
    GDExtensionObjectPtr object = gde().classdb_construct_object2(kept_name(record->base_name).raw());
    if (object != nullptr) {
        gde().object_set_instance(object, kept_name(record->class_name).raw(), instance);
    }
    return object;
}

const char* class_name_of(void* class_userdata) {
    return static_cast<const ClassRecord*>(class_userdata)->class_name.c_str();
}

// Newest first, the reverse of registration. Each record is taken out of g_classes before the
// engine call, and its method data is released after the class is unregistered. The record itself
// is freed at the end of each pass.
void unregister_classes() {
    while (!g_classes.empty()) {
        std::unique_ptr<ClassRecord> record = std::move(g_classes.back());
        g_classes.pop_back();
        gde().classdb_unregister_extension_class(gde().library, kept_name(record->class_name).raw());
        for (const auto& [data, release] : record->method_data) {
            release(data);
        }
    }
}

size_t registered_class_count() { return g_classes.size(); }

}  // namespace zeq::gdextension
