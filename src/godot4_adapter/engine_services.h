#pragma once

// The engine's OS singleton and JSON class behind the engine-free
// interfaces of src/adapter, and script values turned into engine Variants.

#include <optional>
#include <string>
#include <vector>

#include "adapter/desktop_client_core.h"
#include "adapter/engine_environment.h"
#include "adapter/script_value.h"
#include "gdextension/engine_singletons.h"
#include "gdextension/variant.h"

namespace zeq::godot4_adapter {

class EngineOsEnvironment : public adapter::EngineEnvironment {
public:
    explicit EngineOsEnvironment(gdextension::EngineOS os) : os_(os) {}

    std::vector<std::string> command_line_args() const override { return os_.command_line_args(); }
    std::string environment_variable(const std::string& name) const override { return os_.environment(name); }
    std::string executable_path() const override { return os_.executable_path(); }

private:
    gdextension::EngineOS os_;
};

class EngineJsonPrinter : public adapter::PayloadPrinter {
public:
    std::string print(const adapter::ScriptValue& dictionary) const override;
};

// Empty when the engine has no OS singleton.
std::optional<EngineOsEnvironment> engine_environment();

// Builds the engine value; JSON texts are parsed with the engine's JSON class
// by their rule (see ScriptValue::Kind); integer lists become
// PackedInt32Array.
gdextension::Variant to_variant(const adapter::ScriptValue& value);

}  // namespace zeq::godot4_adapter
