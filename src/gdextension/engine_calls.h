#pragma once

// Calls into engine classes through their method binds, found by class,
// name and the hash of the signature in the engine's API file. The binds the
// binding uses are looked up once when the extension initializes.

#include <gdextension_interface.h>

#include <string>
#include <vector>

#include "gdextension/variant.h"

namespace zeq::gdextension {

struct EngineMethods {
    GDExtensionMethodBindPtr object_emit_signal = nullptr;
    GDExtensionMethodBindPtr object_notification = nullptr;
    GDExtensionMethodBindPtr os_get_cmdline_args = nullptr;
    GDExtensionMethodBindPtr os_get_environment = nullptr;
    GDExtensionMethodBindPtr os_get_executable_path = nullptr;
    GDExtensionMethodBindPtr os_get_user_data_dir = nullptr;
    GDExtensionMethodBindPtr json_stringify = nullptr;
    GDExtensionMethodBindPtr json_parse = nullptr;
    GDExtensionMethodBindPtr json_get_data = nullptr;
};

// False, naming the first method the engine does not have, when one is
// missing; nothing is kept then.
bool load_engine_methods(std::string& missing);
void forget_engine_methods();
const EngineMethods& engine_methods();

// Null when the engine has no such method with that signature.
GDExtensionMethodBindPtr find_engine_method(const char* class_name, const char* method, int64_t hash);

// Calls `method` on `object` (null for a static method) with Variant
// arguments; `ok` tells whether the engine accepted the call.
Variant call_engine_method(GDExtensionMethodBindPtr method, GDExtensionObjectPtr object,
                           const std::vector<const Variant*>& args, bool* ok = nullptr);

// Object.emit_signal; a refusal is reported through the engine's printer.
void emit_signal(GDExtensionObjectPtr owner, const char* signal, const std::vector<Variant>& args);

// Object.notification(what).
void send_notification(GDExtensionObjectPtr object, int64_t what);

}  // namespace zeq::gdextension
