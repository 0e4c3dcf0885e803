/*
 * Loads the engine's interface functions by name into a file-level EngineInterface, served by
 * gde(), with g_loaded telling whether the last load finished. The printers check g_loaded, so
 * they do nothing before a successful load or after forget_engine_interface.
 */
#include "gdextension/engine_interface.h"

namespace zeq::gdextension {
namespace {

EngineInterface g_interface;
bool g_loaded = false;

// Names the library in the engine's "at: function (file:line)" line.
constexpr const char* kLibraryName = "zeq_godot4";

}  // namespace

bool load_engine_interface(GDExtensionInterfaceGetProcAddress get_proc_address, GDExtensionClassLibraryPtr library,
                           std::string& missing) {
    // Reset first so a failed load leaves nothing usable.
    g_interface = EngineInterface{};
    g_loaded = false;
    if (get_proc_address == nullptr) {
        missing = "get_proc_address";
        return false;
    }
    EngineInterface loaded;
    // The engine hands out every function as void (*)(); each is cast back to
    // its own type.
#define ZEQ_LOAD_FUNCTION(name, type)                              \
    loaded.name = reinterpret_cast<type>(get_proc_address(#name)); \
    if (loaded.name == nullptr) {                                  \
        missing = #name;                                           \
        return false;                                              \
    }
    // One load-and-check per list entry; the first null returns before library or g_loaded is set.
    ZEQ_GDEXTENSION_FUNCTIONS(ZEQ_LOAD_FUNCTION)
#undef ZEQ_LOAD_FUNCTION
    loaded.library = library;
    g_interface = loaded;
    g_loaded = true;
    return true;
}

void forget_engine_interface() {
    g_interface = EngineInterface{};
    g_loaded = false;
}

bool engine_interface_loaded() { return g_loaded; }

const EngineInterface& gde() { return g_interface; }

void print_engine_error(const char* description, const char* function) {
    if (g_loaded) {
        g_interface.print_error(description, function, kLibraryName, 0, 1);
    }
}

void print_engine_warning(const char* description, const char* function) {
    if (g_loaded) {
        g_interface.print_warning(description, function, kLibraryName, 0, 1);
    }
}

}  // namespace zeq::gdextension
