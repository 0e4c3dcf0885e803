#pragma once

#include <vector>

#include "gdnative/engine_api.h"
#include "gdnative/engine_variant.h"

namespace zeq::gdnative {

// One engine method, looked up by its class and name; null when the engine
// has no such method.
godot_method_bind* find_engine_method(const char* class_name, const char* method_name);

// Calls an engine method through its generic (Variant) entry, which also
// serves vararg methods. `ok` reports whether the engine accepted the call.
Variant call_engine_method(godot_method_bind* method, godot_object* object, const std::vector<const Variant*>& args,
                           bool* ok = nullptr);

// Emits a signal of `owner` (Object.emit_signal); every connected handler
// has run when this returns.
void emit_signal(godot_object* owner, const char* signal, const std::vector<Variant>& args);

}  // namespace zeq::gdnative
