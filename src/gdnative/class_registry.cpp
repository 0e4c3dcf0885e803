/*
 * Registers methods and signals with the engine through the NativeScript 1.0 table, quoting the
 * handle stored in the engine tables. Each method carries a data block that the engine later
 * releases through free_method_data, so that block must come from engine_alloc. Signal
 * registration first merges repeated argument names with ordered_unique. It then builds engine
 * strings and raw argument records that exist only for the duration of the registration call.
 */
#include "gdnative/class_registry.h"

#include "gdnative/engine_string.h"

namespace zeq::gdnative {
namespace {

// This is installed as free_func in register_method, so the engine releases each method's data
// block with its own allocator, the same one engine_alloc draws from.
GDCALLINGCONV void free_method_data(void* block) { core().godot_free(block); }

// An insertion-ordered map from argument name to type: a repeated name keeps
// its first position and takes the later type.
std::vector<SignalArgument> ordered_unique(const std::vector<SignalArgument>& arguments) {
    std::vector<SignalArgument> out;
    for (const SignalArgument& argument : arguments) {
        bool replaced = false;
        for (SignalArgument& existing : out) {
            // The names are compared by content, so two distinct pointers to the same text still
            // match. For example, {"a",INT},{"b",STR},{"a",REAL} becomes {"a",REAL},{"b",STR}.
            if (std::string(existing.name) == argument.name) {
                existing.type = argument.type;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out.push_back(argument);
        }
    }
    return out;
}

}  // namespace

// Blocks from this allocator are the ones free_method_data hands back to the engine when a method
// is dropped.
void* engine_alloc(size_t bytes) { return core().godot_alloc(static_cast<int>(bytes)); }

void register_method(const char* class_name, const char* method_name, MethodCallback wrapper, void* method_data) {
    const EngineApi& api = engine();
    // Value-initialized, so every attribute other than rpc_type starts at zero.
    godot_method_attributes attributes{};
    attributes.rpc_type = GODOT_METHOD_RPC_MODE_DISABLED;
    godot_instance_method method{};
    method.method = wrapper;
    method.method_data = method_data;
    method.free_func = &free_method_data;
    api.nativescript->godot_nativescript_register_method(api.nativescript_handle, class_name, method_name, attributes,
                                                         method);
}

void register_signal(const char* class_name, const char* signal_name, const std::vector<SignalArgument>& arguments) {
    const EngineApi& api = engine();
    const std::vector<SignalArgument> ordered = ordered_unique(arguments);

    // The engine copies everything it keeps; these live only for the call.
    std::vector<String> names;
    // The hints are empty engine strings, one per argument. Reserving names prevents reallocation
    // while raw entries copy each name's handle.
    std::vector<String> hints(ordered.size());
    names.reserve(ordered.size());
    std::vector<godot_signal_argument> raw(ordered.size());
    for (size_t i = 0; i < ordered.size(); ++i) {
        names.emplace_back(ordered[i].name);
        // This copies the engine string handle by value; names keeps ownership and destroys the
        // string after the call returns.
        raw[i].name = *names[i].raw();
        raw[i].type = ordered[i].type;
        raw[i].hint = GODOT_PROPERTY_HINT_NONE;
        raw[i].hint_string = *hints[i].raw();
        raw[i].usage = GODOT_PROPERTY_USAGE_DEFAULT;
        // Each default value is nil, and since num_default_args is 0 none of them is offered as a
        // default.
        core().godot_variant_new_nil(&raw[i].default_value);
    }
    String name(signal_name);
    godot_signal signal{};
    signal.name = *name.raw();
    signal.num_args = static_cast<int>(raw.size());
    // A signal with no arguments passes a null array with a count of 0.
    signal.args = raw.empty() ? nullptr : raw.data();
    signal.num_default_args = 0;
    signal.default_args = nullptr;
    api.nativescript->godot_nativescript_register_signal(api.nativescript_handle, class_name, &signal);
}

}  // namespace zeq::gdnative
