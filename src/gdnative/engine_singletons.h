#pragma once

#include <string>
#include <vector>

#include "gdnative/engine_api.h"
#include "gdnative/engine_variant.h"

namespace zeq::gdnative {

// The engine's OS singleton (class _OS), reached through method binds.
class EngineOS {
public:
    // Looked up by name on first use and kept for the life of the process;
    // null when the engine has no OS singleton.
    static const EngineOS* instance();

    std::vector<std::string> command_line_args() const;
    // Empty when the variable is not set.
    std::string environment(const std::string& name) const;
    std::string executable_path() const;
    // The folder user:// stands for.
    std::string user_data_dir() const;

private:
    explicit EngineOS(godot_object* object);

    godot_object* object_;
    godot_method_bind* get_cmdline_args_;
    godot_method_bind* get_environment_;
    godot_method_bind* get_executable_path_;
    godot_method_bind* get_user_data_dir_;
};

// The engine's JSON singleton (class _JSON).
class EngineJSON {
public:
    static const EngineJSON* instance();

    // The engine's printer with no indentation and keys in their own order.
    String print(const Variant& value) const;
    // True when the engine parsed `text` (a result exists and its error is 0);
    // `value` then holds the parsed value, of whatever type.
    bool parse(const String& text, Variant& value) const;

private:
    explicit EngineJSON(godot_object* object);

    godot_object* object_;
    godot_method_bind* print_;
    godot_method_bind* parse_;
    godot_method_bind* result_error_;
    godot_method_bind* result_value_;
};

}  // namespace zeq::gdnative
