#pragma once

#include <string>
#include <vector>

namespace zeq::adapter {

// What the desktop client node reads from the running engine's OS singleton.
// The engine-facing layer implements it; tests provide their own.
class EngineEnvironment {
public:
    virtual ~EngineEnvironment() = default;

    // The argument list as the engine passes it on to scripts.
    virtual std::vector<std::string> command_line_args() const = 0;
    // Empty when the variable is not set.
    virtual std::string environment_variable(const std::string& name) const = 0;
    virtual std::string executable_path() const = 0;
};

}  // namespace zeq::adapter
