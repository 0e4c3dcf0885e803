#pragma once

// The extension's life in the engine: the entry point records the interface
// and asks to be initialized at the scene level; initializing looks up the
// engine's functions and registers the classes; deinitializing unregisters
// them and frees every engine value the binding kept.

#include <gdextension_interface.h>

namespace zeq::gdextension {

using ClassRegistrar = void (*)();

// What the library's exported entry point does. False when the engine lacks
// an interface function the binding needs (the engine then reports the
// extension as failed to load).
GDExtensionBool start_extension(GDExtensionInterfaceGetProcAddress get_proc_address, GDExtensionClassLibraryPtr library,
                                GDExtensionInitialization* initialization, ClassRegistrar register_classes);

// Whether the scene level is initialized (classes registered) right now.
bool extension_initialized();

}  // namespace zeq::gdextension
