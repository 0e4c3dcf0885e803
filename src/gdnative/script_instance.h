#pragma once

#include "gdnative/engine_api.h"

namespace zeq::gdnative {

// What every native script instance carries, set before its _init runs: the
// engine object it is attached to and its class's type tag.
struct ScriptInstance {
    godot_object* owner = nullptr;
    const void* type_tag = nullptr;
};

}  // namespace zeq::gdnative
