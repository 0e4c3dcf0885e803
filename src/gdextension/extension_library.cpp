/*
 * Ties the library to the engine's initialization levels. start_extension loads the interface and
 * hands the engine callbacks that act only at the scene level. Initializing loads the builtin and
 * engine method tables, then runs the registrar recorded at start. Deinitializing unregisters the
 * classes and drops the kept names and the loaded tables. g_initialized makes both callbacks run
 * at most once per cycle, and extension_initialized reports it.
 */
#include "gdextension/extension_library.h"

#include <string>

#include "gdextension/builtin_functions.h"
#include "gdextension/class_registry.h"
#include "gdextension/engine_calls.h"
#include "gdextension/engine_interface.h"
#include "gdextension/string_name.h"

namespace zeq::gdextension {
namespace {

ClassRegistrar g_register_classes = nullptr;
bool g_initialized = false;

void forget_engine_values() {
    // Kept names are freed first, while builtins() still holds the destroy function that each
    // StringName destructor calls.
    free_kept_names();
    forget_engine_methods();
    forget_builtin_functions();
}

void initialize(void*, GDExtensionInitializationLevel level) {
    if (level != GDEXTENSION_INITIALIZATION_SCENE || g_initialized) {
        return;
    }
    std::string missing;
    if (!load_builtin_functions(missing)) {
        // On a failed load, anything partly loaded is dropped and g_initialized stays false, so a
        // later deinitialize returns at once.
        print_engine_error(("the engine lacks " + missing + "; no class is registered").c_str(), "initialize");
        forget_engine_values();
        return;
    }
    if (!load_engine_methods(missing)) {
        print_engine_error(("the engine lacks " + missing + "; no class is registered").c_str(), "initialize");
        forget_engine_values();
        return;
    }
    g_initialized = true;
    // A null registrar still marks the extension initialized, just with no classes registered.
    if (g_register_classes != nullptr) {
        g_register_classes();
    }
}

void deinitialize(void*, GDExtensionInitializationLevel level) {
    if (level != GDEXTENSION_INITIALIZATION_SCENE || !g_initialized) {
        return;
    }
    unregister_classes();
    forget_engine_values();
    g_initialized = false;
}

}  // namespace

GDExtensionBool start_extension(GDExtensionInterfaceGetProcAddress get_proc_address, GDExtensionClassLibraryPtr library,
                                GDExtensionInitialization* initialization, ClassRegistrar register_classes) {
    std::string missing;
    if (initialization == nullptr || !load_engine_interface(get_proc_address, library, missing)) {
        return 0;
    }
    g_register_classes = register_classes;
    initialization->minimum_initialization_level = GDEXTENSION_INITIALIZATION_SCENE;
    initialization->userdata = nullptr;
    initialization->initialize = &initialize;
    initialization->deinitialize = &deinitialize;
    return 1;
}

bool extension_initialized() { return g_initialized; }

}  // namespace zeq::gdextension
