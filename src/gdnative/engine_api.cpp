/*
 * Holds the single process-wide EngineApi and fills it from the init options the engine hands
 * over. initialize_engine_api first resets the tables. It then follows each extension entry along
 * its next chain, picking the NativeScript 1.0 and 1.1 tables and the networking 3.1 table by
 * their type and version. set_nativescript_handle must run before any registration, because every
 * registration call quotes that handle. The error and warning printers do nothing until the core
 * table has been recorded.
 */
#include "gdnative/engine_api.h"

namespace zeq::gdnative {
namespace {

// Zero-filled until initialize_engine_api runs; engine() returns a reference to this object.
EngineApi g_engine;

bool version_is(const godot_gdnative_api_struct* table, unsigned major, unsigned minor) {
    return table->version.major == major && table->version.minor == minor;
}

void find_net_table(const godot_gdnative_api_struct* table) {
    // The whole chain is walked and only version 3.1 is accepted; if several tables report 3.1,
    // the last one wins.
    for (; table != nullptr; table = table->next) {
        if (version_is(table, 3, 1)) {
            g_engine.net = reinterpret_cast<const godot_gdnative_ext_net_api_struct*>(table);
        }
    }
}

}  // namespace

bool initialize_engine_api(const godot_gdnative_init_options* options) {
    // Resetting first means a failed or repeated call keeps no table from an earlier call.
    g_engine = EngineApi{};
    if (options == nullptr || options->api_struct == nullptr) {
        return false;
    }
    g_engine.core = options->api_struct;
    g_engine.library = options->gd_native_library;

    // Each extension entry is the head of a chain of successive versions.
    for (unsigned i = 0; i < g_engine.core->num_extensions; ++i) {
        const godot_gdnative_api_struct* table = g_engine.core->extensions[i];
        if (table != nullptr && table->type == GDNATIVE_EXT_NET) {
            find_net_table(table);
            continue;
        }
        // Null entries and every type other than NativeScript are skipped.
        if (table == nullptr || table->type != GDNATIVE_EXT_NATIVESCRIPT) {
            continue;
        }
        // For example, a chain 1.0 -> 1.1 sets both pointers, while a chain holding only 1.0
        // leaves nativescript_1_1 null and the function returns false.
        for (; table != nullptr; table = table->next) {
            if (version_is(table, 1, 0)) {
                g_engine.nativescript = reinterpret_cast<const godot_gdnative_ext_nativescript_api_struct*>(table);
            } else if (version_is(table, 1, 1)) {
                g_engine.nativescript_1_1 =
                    reinterpret_cast<const godot_gdnative_ext_nativescript_1_1_api_struct*>(table);
            }
        }
    }
    // The networking table is not required for success.
    return g_engine.nativescript != nullptr && g_engine.nativescript_1_1 != nullptr;
}

void set_nativescript_handle(void* handle) { g_engine.nativescript_handle = handle; }

const EngineApi& engine() { return g_engine; }

// Prints nothing before initialize_engine_api has recorded the core table. The file name passed is
// the library's name, and the line is 0.
void print_engine_error(const char* description, const char* function) {
    if (g_engine.core != nullptr) {
        // The engine prints "At: <file>:<line>"; naming the library says where it came from.
        g_engine.core->godot_print_error(description, function, "zeq_godot3", 0);
    }
}

// Same rule as print_engine_error: silent while no core table is recorded.
void print_engine_warning(const char* description, const char* function) {
    if (g_engine.core != nullptr) {
        g_engine.core->godot_print_warning(description, function, "zeq_godot3", 0);
    }
}

}  // namespace zeq::gdnative
