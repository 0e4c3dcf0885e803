#pragma once

// The engine's OS and JSON singletons behind the node's engine-independent
// interfaces, and the conversion of script values into engine Variants.

#include "adapter/desktop_client_core.h"
#include "adapter/engine_environment.h"
#include "adapter/script_value.h"
#include "gdnative/engine_singletons.h"
#include "gdnative/engine_variant.h"

namespace zeq::godot3_adapter {

class EngineOsEnvironment : public adapter::EngineEnvironment {
public:
    explicit EngineOsEnvironment(const gdnative::EngineOS& os) : os_(os) {}

    std::vector<std::string> command_line_args() const override { return os_.command_line_args(); }
    std::string environment_variable(const std::string& name) const override { return os_.environment(name); }
    std::string executable_path() const override { return os_.executable_path(); }

private:
    const gdnative::EngineOS& os_;
};

class EngineJsonPrinter : public adapter::PayloadPrinter {
public:
    explicit EngineJsonPrinter(const gdnative::EngineJSON& json) : json_(json) {}

    std::string print(const adapter::ScriptValue& dictionary) const override;

private:
    const gdnative::EngineJSON& json_;
};

// Builds the engine value; JSON texts are parsed with the engine's JSON
// singleton by their rule (see ScriptValue::Kind).
gdnative::Variant to_variant(const adapter::ScriptValue& value);

}  // namespace zeq::godot3_adapter
