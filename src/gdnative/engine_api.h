#pragma once

// The engine's interface tables, handed over once when the engine loads the
// library. Everything in this binding layer reaches the engine through them.

#include <gdnative_api_struct.gen.h>

namespace zeq::gdnative {

struct EngineApi {
    const godot_gdnative_core_api_struct* core = nullptr;
    const godot_gdnative_ext_nativescript_api_struct* nativescript = nullptr;          // 1.0
    const godot_gdnative_ext_nativescript_1_1_api_struct* nativescript_1_1 = nullptr;  // 1.1
    // The networking extension (3.1, which binds MultiplayerPeerGDNative);
    // null when the engine was built without it.
    const godot_gdnative_ext_net_api_struct* net = nullptr;
    godot_object* library = nullptr;
    void* nativescript_handle = nullptr;
};

// Records the core table and the library, and finds the NativeScript 1.0 and
// 1.1 tables and the networking table in the extension list. Returns false
// when one of the NativeScript tables is missing; the networking table is
// optional (only the classes built on it need it).
bool initialize_engine_api(const godot_gdnative_init_options* options);

// Records the handle that every NativeScript registration call quotes.
void set_nativescript_handle(void* handle);

// The tables; only valid after initialize_engine_api.
const EngineApi& engine();
inline const godot_gdnative_core_api_struct& core() { return *engine().core; }

// Reports an error through the engine's error printer.
void print_engine_error(const char* description, const char* function);

// Reports a warning through the engine's warning printer.
void print_engine_warning(const char* description, const char* function);

}  // namespace zeq::gdnative
