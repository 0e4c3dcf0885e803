// The library's one export, the entry point zeq.gdextension names, and the
// list of the classes it registers.

#include "adapter/engine_errors.h"
#include "gdextension/extension_library.h"
#include "godot4_adapter/zeq_desktop_client.h"
#include "godot4_adapter/zeq_multiplayer_peer.h"
#include "godot4_adapter/zeq_multiplayer_transport.h"
#include "zeq_godot4_api.gen.h"

#if defined(_WIN32)
#define ZEQ_EXPORT __declspec(dllexport)
#else
#define ZEQ_EXPORT __attribute__((visibility("default")))
#endif

namespace zeq::godot4_adapter {
namespace {

// The engine error numbers the shared layer answers are the engine's own.
namespace api = gdextension::api;
static_assert(adapter::kEngineOk == api::Error_OK);
static_assert(adapter::kEngineErrAlreadyInUse == api::Error_ERR_ALREADY_IN_USE);
static_assert(adapter::kEngineErrConnectionError == api::Error_ERR_CONNECTION_ERROR);
static_assert(adapter::kEngineErrInvalidParameter == api::Error_ERR_INVALID_PARAMETER);
static_assert(adapter::kEngineErrBusy == api::Error_ERR_BUSY);
// The peer hands the engine's transfer modes to the session as they are.
static_assert(network::kTransferUnreliable == api::MultiplayerPeer_TransferMode_TRANSFER_MODE_UNRELIABLE);
static_assert(network::kTransferUnreliableOrdered ==
              api::MultiplayerPeer_TransferMode_TRANSFER_MODE_UNRELIABLE_ORDERED);
static_assert(network::kTransferReliable == api::MultiplayerPeer_TransferMode_TRANSFER_MODE_RELIABLE);

// In registration order; a class built on another comes after it.
void register_classes() {
    ZEQDesktopClient::register_class();
    ZEQMultiplayerTransport::register_class();
    ZEQMultiplayerPeer::register_class();
}

}  // namespace
}  // namespace zeq::godot4_adapter

extern "C" {

ZEQ_EXPORT GDExtensionBool zeq_extension_init(GDExtensionInterfaceGetProcAddress get_proc_address,
                                              GDExtensionClassLibraryPtr library,
                                              GDExtensionInitialization* initialization) {
    return zeq::gdextension::start_extension(get_proc_address, library, initialization,
                                             &zeq::godot4_adapter::register_classes);
}

}  // extern "C"
