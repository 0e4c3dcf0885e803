#pragma once

// The engine's GDExtension interface: the functions the binding loads by name
// through the get_proc_address the engine hands to the entry point, and the
// library handle that every registration call quotes.

#include <gdextension_interface.h>

#include <string>

#include "gdextension/engine_interface_functions.h"

namespace zeq::gdextension {

struct EngineInterface {
#define ZEQ_DECLARE_FUNCTION(name, type) type name = nullptr;
    ZEQ_GDEXTENSION_FUNCTIONS(ZEQ_DECLARE_FUNCTION)
#undef ZEQ_DECLARE_FUNCTION
    GDExtensionClassLibraryPtr library = nullptr;
};

// Loads every function of the list. False, with the first missing name in
// `missing`, when the engine lacks one; nothing is kept then.
bool load_engine_interface(GDExtensionInterfaceGetProcAddress get_proc_address, GDExtensionClassLibraryPtr library,
                           std::string& missing);
void forget_engine_interface();
bool engine_interface_loaded();

// Only valid once load_engine_interface succeeded.
const EngineInterface& gde();

// Through the engine's printers (nothing when the interface is not loaded).
void print_engine_error(const char* description, const char* function);
void print_engine_warning(const char* description, const char* function);

}  // namespace zeq::gdextension
