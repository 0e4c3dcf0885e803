/*
 * Reaches the engine's OS singleton and JSON class through the binds from load_engine_methods,
 * turning each result Variant into a UTF-8 std::string or a String. EngineOS keeps the singleton
 * pointer that find looked up; EngineJSON stringifies through a static call and parses through a
 * JSON object it constructs and destroys within each call.
 */
#include "gdextension/engine_singletons.h"

#include "gdextension/engine_calls.h"
#include "gdextension/engine_interface.h"
#include "gdextension/string_name.h"
#include "zeq_godot4_api.gen.h"

namespace zeq::gdextension {
namespace {

// A non-string result, such as Nil from a null bind, becomes whatever to_string makes of it.
std::string text_of(const Variant& value) { return value.to_string().utf8(); }

}  // namespace

std::optional<EngineOS> EngineOS::find() {
    GDExtensionObjectPtr os = gde().global_get_singleton(kept_name("OS").raw());
    if (os == nullptr) {
        return std::nullopt;
    }
    return EngineOS(os);
}

std::vector<std::string> EngineOS::command_line_args() const {
    // A PackedStringArray, read through an Array of its elements.
    const Variant packed = call_engine_method(engine_methods().os_get_cmdline_args, object_, {});
    const Variant elements = Variant::filled([&](GDExtensionUninitializedVariantPtr target) {
        GDExtensionCallError error{};
        const GDExtensionConstVariantPtr args[] = {packed.raw()};
        // A one-argument Array construction converts the PackedStringArray so to_array and get can
        // read it.
        gde().variant_construct(GDEXTENSION_VARIANT_TYPE_ARRAY, target, args, 1, &error);
    });
    const Array array = elements.to_array();
    std::vector<std::string> out;
    for (int64_t i = 0; i < array.size(); ++i) {
        out.push_back(text_of(array.get(i)));
    }
    return out;
}

std::string EngineOS::environment(const std::string& name) const {
    const Variant variable = Variant::from_utf8(name);
    return text_of(call_engine_method(engine_methods().os_get_environment, object_, {&variable}));
}

std::string EngineOS::executable_path() const {
    return text_of(call_engine_method(engine_methods().os_get_executable_path, object_, {}));
}

std::string EngineOS::user_data_dir() const {
    return text_of(call_engine_method(engine_methods().os_get_user_data_dir, object_, {}));
}

String EngineJSON::print(const Variant& value) {
    // Arguments in stringify's order: data, indent, sort_keys, full_precision; the object is null
    // because the method is static.
    const Variant indent = Variant::from_utf8("");
    const Variant sort_keys = Variant::from_bool(false);
    const Variant full_precision = Variant::from_bool(false);
    return call_engine_method(engine_methods().json_stringify, nullptr, {&value, &indent, &sort_keys, &full_precision})
        .to_string();
}

bool EngineJSON::parse(const String& text, Variant& value) {
    GDExtensionObjectPtr json = gde().classdb_construct_object2(kept_name("JSON").raw());
    if (json == nullptr) {
        return false;
    }
    // Sent before use, as ClassRegistration::create does when the engine asks for it.
    send_notification(json, api::Object_NOTIFICATION_POSTINITIALIZE);
    const Variant source = Variant::from_string(text);
    const Variant keep_text = Variant::from_bool(false);
    bool ok = false;
    const Variant error = call_engine_method(engine_methods().json_parse, json, {&source, &keep_text}, &ok);
    // parse returns an Error code as an int, so success needs an accepted call, an int result and
    // that int equal to Error_OK; a nonzero code leaves value untouched.
    const bool parsed = ok && error.type() == GDEXTENSION_VARIANT_TYPE_INT && error.to_int() == api::Error_OK;
    if (parsed) {
        value = call_engine_method(engine_methods().json_get_data, json, {});
    }
    // Destroyed on both paths, after get_data has already copied the parsed value out.
    gde().object_destroy(json);
    return parsed;
}

}  // namespace zeq::gdextension
