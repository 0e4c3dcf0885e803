/*
 * Finds engine method binds by class, method name and API-file hash, keeps the set this binding
 * needs in one file-level EngineMethods, and calls binds with Variant arguments. emit_signal and
 * send_notification read the stored binds, so they need a successful load_engine_methods first;
 * after forget_engine_methods the binds are null and call_engine_method returns Nil without
 * calling the engine.
 */
#include "gdextension/engine_calls.h"

#include "gdextension/engine_interface.h"
#include "gdextension/string_name.h"
#include "zeq_godot4_api.gen.h"

namespace zeq::gdextension {
namespace {

EngineMethods g_methods;

}  // namespace

GDExtensionMethodBindPtr find_engine_method(const char* class_name, const char* method, int64_t hash) {
    // A hash of 0 means the API file has no such method, so the engine is not asked.
    if (hash == 0) {
        return nullptr;
    }
    const StringName class_string_name(class_name);
    const StringName method_name(method);
    return gde().classdb_get_method_bind(class_string_name.raw(), method_name.raw(), hash);
}

bool load_engine_methods(std::string& missing) {
    // Cleared first so a failed load leaves every bind null rather than those of an earlier load.
    g_methods = EngineMethods{};
    EngineMethods m;
    bool ok = true;
    auto find = [&](const char* class_name, const char* method) {
        GDExtensionMethodBindPtr bind =
            find_engine_method(class_name, method, api::class_method_hash(class_name, method));
        // Only the first missing name is kept in missing, but every lookup below still runs.
        if (bind == nullptr && ok) {
            ok = false;
            missing = std::string(class_name) + "." + method;
        }
        return bind;
    };
    m.object_emit_signal = find("Object", "emit_signal");
    m.object_notification = find("Object", "notification");
    m.os_get_cmdline_args = find("OS", "get_cmdline_args");
    m.os_get_environment = find("OS", "get_environment");
    m.os_get_executable_path = find("OS", "get_executable_path");
    m.os_get_user_data_dir = find("OS", "get_user_data_dir");
    m.json_stringify = find("JSON", "stringify");
    m.json_parse = find("JSON", "parse");
    m.json_get_data = find("JSON", "get_data");
    if (!ok) {
        return false;
    }
    // Stored only when all nine binds were found.
    g_methods = m;
    return true;
}

void forget_engine_methods() { g_methods = EngineMethods{}; }

const EngineMethods& engine_methods() { return g_methods; }

Variant call_engine_method(GDExtensionMethodBindPtr method, GDExtensionObjectPtr object,
                           const std::vector<const Variant*>& args, bool* ok) {
    // Starts false so the early return for a null bind reads as a refused call.
    if (ok != nullptr) {
        *ok = false;
    }
    if (method == nullptr) {
        return Variant();
    }
    std::vector<GDExtensionConstVariantPtr> raw;
    raw.reserve(args.size());
    for (const Variant* arg : args) {
        raw.push_back(arg->raw());
    }
    GDExtensionCallError error{};
    Variant result = Variant::filled([&](GDExtensionUninitializedVariantPtr target) {
        // An empty argument list goes as a null pointer with count 0.
        gde().object_method_bind_call(method, object, raw.empty() ? nullptr : raw.data(),
                                      static_cast<GDExtensionInt>(raw.size()), target, &error);
    });
    if (ok != nullptr) {
        *ok = error.error == GDEXTENSION_CALL_OK;
    }
    return result;
}

void emit_signal(GDExtensionObjectPtr owner, const char* signal, const std::vector<Variant>& args) {
    // The signal name goes first as a StringName, then the arguments: emit_signal(owner, "done",
    // {x}) calls emit_signal("done", x).
    const Variant name = Variant::from_string_name(kept_name(signal));
    std::vector<const Variant*> call_args;
    call_args.reserve(args.size() + 1);
    call_args.push_back(&name);
    for (const Variant& arg : args) {
        call_args.push_back(&arg);
    }
    bool ok = false;
    call_engine_method(engine_methods().object_emit_signal, owner, call_args, &ok);
    if (!ok) {
        print_engine_error("emit_signal was refused by the engine", signal);
    }
}

void send_notification(GDExtensionObjectPtr object, int64_t what) {
    const Variant code = Variant::from_int(what);
    // The second argument of Object.notification, passed as false.
    const Variant reversed = Variant::from_bool(false);
    call_engine_method(engine_methods().object_notification, object, {&code, &reversed});
}

}  // namespace zeq::gdextension
