/*
 * Calls engine methods generically. Method binds are looked up by class and method name, and
 * call_engine_method turns wrapped Variants into the raw pointer array the engine's generic call
 * expects. emit_signal builds on both, with the signal name as the first argument.
 */
#include "gdnative/engine_calls.h"

namespace zeq::gdnative {

godot_method_bind* find_engine_method(const char* class_name, const char* method_name) {
    return core().godot_method_bind_get_method(class_name, method_name);
}

Variant call_engine_method(godot_method_bind* method, godot_object* object, const std::vector<const Variant*>& args,
                           bool* ok) {
    // ok starts out false, so every early return reports failure.
    if (ok != nullptr) {
        *ok = false;
    }
    // If the bind or the object is missing, a nil Variant is returned without calling the engine.
    if (method == nullptr || object == nullptr) {
        return Variant();
    }
    std::vector<const godot_variant*> raw;
    raw.reserve(args.size());
    for (const Variant* arg : args) {
        raw.push_back(arg->raw());
    }
    godot_variant_call_error error{};
    // The engine's result is adopted, so this Variant takes it over; it is returned even when the
    // call failed.
    Variant result = Variant::adopt(core().godot_method_bind_call(method, object, raw.empty() ? nullptr : raw.data(),
                                                                  static_cast<int>(raw.size()), &error));
    if (ok != nullptr) {
        *ok = error.error == GODOT_CALL_ERROR_CALL_OK;
    }
    return result;
}

void emit_signal(godot_object* owner, const char* signal, const std::vector<Variant>& args) {
    // Looked up once, on the first emit, and reused for every later one.
    static godot_method_bind* const emit = find_engine_method("Object", "emit_signal");
    const Variant name = Variant::from_utf8(signal);
    std::vector<const Variant*> call_args;
    call_args.reserve(args.size() + 1);
    // The signal name goes first. For example, emit_signal(owner, "hit", {5}) calls
    // Object.emit_signal("hit", 5).
    call_args.push_back(&name);
    for (const Variant& arg : args) {
        call_args.push_back(&arg);
    }
    bool ok = false;
    call_engine_method(emit, owner, call_args, &ok);
    if (!ok) {
        print_engine_error("emit_signal was refused by the engine", signal);
    }
}

}  // namespace zeq::gdnative
