#pragma once

// The engine's OS singleton and its JSON class, through method binds.

#include <gdextension_interface.h>

#include <optional>
#include <string>
#include <vector>

#include "gdextension/engine_string.h"
#include "gdextension/variant.h"

namespace zeq::gdextension {

class EngineOS {
public:
    // Empty when the engine has no OS singleton.
    static std::optional<EngineOS> find();

    std::vector<std::string> command_line_args() const;
    // Empty when the variable is not set.
    std::string environment(const std::string& name) const;
    std::string executable_path() const;
    // The folder user:// stands for.
    std::string user_data_dir() const;

private:
    explicit EngineOS(GDExtensionObjectPtr object) : object_(object) {}

    GDExtensionObjectPtr object_;
};

// The engine's JSON class (static stringify, an instance per parse).
class EngineJSON {
public:
    // Compact text with keys in their own order.
    static String print(const Variant& value);
    // True when the engine parsed `text`; `value` then holds the parsed
    // value, of whatever type. A failure prints nothing.
    static bool parse(const String& text, Variant& value);
};

}  // namespace zeq::gdextension
