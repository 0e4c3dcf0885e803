// The library's three exports, the only symbols it makes visible.

#include "gdnative/engine_api.h"
#include "godot3_adapter/engine/zeq_desktop_client.h"
#include "godot3_adapter/engine/zeq_multiplayer_peer.h"
#include "godot3_adapter/engine/zeq_multiplayer_transport.h"
#include "multiplayer/transport_closer.h"

#if defined(_WIN32)
#define ZEQ_EXPORT __declspec(dllexport)
#else
#define ZEQ_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

ZEQ_EXPORT void GDAPI godot_gdnative_init(godot_gdnative_init_options* options) {
    if (!zeq::gdnative::initialize_engine_api(options)) {
        zeq::gdnative::print_engine_error("the engine offers no NativeScript 1.1 interface", __func__);
    }
}

// Classes and cached singletons live as long as the library. Connections
// closed just before still send their last frames on the closer's thread;
// it ends (within its short bound) before the engine unloads our code.
ZEQ_EXPORT void GDAPI godot_gdnative_terminate(godot_gdnative_terminate_options*) {
    zeq::network::shared_transport_closer().finish();
}

ZEQ_EXPORT void GDAPI godot_nativescript_init(void* handle) {
    const zeq::gdnative::EngineApi& api = zeq::gdnative::engine();
    if (api.nativescript == nullptr || api.nativescript_1_1 == nullptr) {
        return;
    }
    zeq::gdnative::set_nativescript_handle(handle);
    zeq::godot3_adapter::ZEQDesktopClient::register_class();
    zeq::godot3_adapter::ZEQMultiplayerTransport::register_class();
    zeq::godot3_adapter::ZEQMultiplayerPeer::register_class();
}

}  // extern "C"
