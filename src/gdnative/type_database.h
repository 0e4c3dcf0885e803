#pragma once

#include "gdnative/engine_api.h"

namespace zeq::gdnative {

// The type tag of a native class: the address of a per-class anchor, so each
// class has its own and it never changes for the life of the library.
template <class T>
const void* type_tag_of() {
    static const char anchor = 0;
    return &anchor;
}

// A stable tag for a class the engine provides (a base class such as "Node").
const void* engine_class_tag(const char* class_name);

// Records a registered class with its base class.
void record_type(const char* class_name, const void* tag, const char* base_name, const void* base_tag);

// True when `tag` is `ancestor` or a class recorded as deriving from it.
bool tag_derives_from(const void* tag, const void* ancestor);

// The native instance of `object` when it carries a script whose class is T
// (or derives from it); null otherwise.
void* instance_with_tag(godot_object* object, const void* tag);

template <class T>
T* instance_of(godot_object* object) {
    return static_cast<T*>(instance_with_tag(object, type_tag_of<T>()));
}

}  // namespace zeq::gdnative
