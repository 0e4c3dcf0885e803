/*
 * Reaches the engine's OS and JSON singletons through generic method calls. Each wrapper is
 * created once, on the first instance() call, and its constructor looks up the method binds by
 * class name. The wrapper object is never deleted. OS queries convert their results to std::string
 * through UTF-8. JSON parse calls parse, then asks the returned result object for its error and
 * its value, in that order.
 */
#include "gdnative/engine_singletons.h"

#include "gdnative/engine_calls.h"

namespace zeq::gdnative {
namespace {

godot_object* find_singleton(const char* name) {
    // The engine's lookup takes a mutable pointer but does not write through it.
    std::string copy(name);
    return core().godot_global_get_singleton(copy.data());
}

}  // namespace

// --- OS --------------------------------------------------------------------

EngineOS::EngineOS(godot_object* object)
    : object_(object),
      get_cmdline_args_(find_engine_method("_OS", "get_cmdline_args")),
      get_environment_(find_engine_method("_OS", "get_environment")),
      get_executable_path_(find_engine_method("_OS", "get_executable_path")),
      get_user_data_dir_(find_engine_method("_OS", "get_user_data_dir")) {}

const EngineOS* EngineOS::instance() {
    // The lambda runs only once, on the first call. If the singleton is missing, null is cached
    // and returned from then on.
    static const EngineOS* const os = []() -> const EngineOS* {
        godot_object* object = find_singleton("OS");
        return object == nullptr ? nullptr : new EngineOS(object);
    }();
    return os;
}

std::vector<std::string> EngineOS::command_line_args() const {
    // Called with no arguments. The result is converted to a PoolStringArray and copied out
    // element by element as UTF-8.
    const Variant list = call_engine_method(get_cmdline_args_, object_, {});
    const PoolStringArray args = list.to_strings();
    std::vector<std::string> out;
    for (int i = 0; i < args.size(); ++i) {
        out.push_back(args.at(i).utf8());
    }
    return out;
}

std::string EngineOS::environment(const std::string& name) const {
    const Variant key = Variant::from_utf8(name);
    // The name is passed as a string Variant, and the result goes through String to UTF-8.
    return call_engine_method(get_environment_, object_, {&key}).to_string().utf8();
}

std::string EngineOS::executable_path() const {
    return call_engine_method(get_executable_path_, object_, {}).to_string().utf8();
}

std::string EngineOS::user_data_dir() const {
    return call_engine_method(get_user_data_dir_, object_, {}).to_string().utf8();
}

// --- JSON ------------------------------------------------------------------

EngineJSON::EngineJSON(godot_object* object)
    : object_(object),
      print_(find_engine_method("_JSON", "print")),
      parse_(find_engine_method("_JSON", "parse")),
      result_error_(find_engine_method("JSONParseResult", "get_error")),
      result_value_(find_engine_method("JSONParseResult", "get_result")) {}

const EngineJSON* EngineJSON::instance() {
    static const EngineJSON* const json = []() -> const EngineJSON* {
        godot_object* object = find_singleton("JSON");
        return object == nullptr ? nullptr : new EngineJSON(object);
    }();
    return json;
}

String EngineJSON::print(const Variant& value) const {
    // An empty indent and sort_keys set to false give output with no indentation and with keys in
    // their own order.
    const Variant indent = Variant::from_utf8("");
    const Variant sort_keys = Variant::from_bool(false);
    return call_engine_method(print_, object_, {&value, &indent, &sort_keys}).to_string();
}

bool EngineJSON::parse(const String& text, Variant& value) const {
    const Variant source = Variant::from_string(text);
    bool ok = false;
    // The result object is reference-counted; this Variant keeps it alive.
    const Variant result = call_engine_method(parse_, object_, {&source}, &ok);
    // If the engine refused the call, the result object is null and parse returns false.
    godot_object* result_object = ok ? result.to_object() : nullptr;
    if (result_object == nullptr) {
        return false;
    }
    // Any nonzero error code counts as failure, and value is left untouched.
    if (call_engine_method(result_error_, result_object, {}).to_int() != 0) {
        return false;
    }
    // value is assigned only when parsing has succeeded.
    value = call_engine_method(result_value_, result_object, {});
    return true;
}

}  // namespace zeq::gdnative
