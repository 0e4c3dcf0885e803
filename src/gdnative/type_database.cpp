/*
 * Keeps a process-wide, mutex-guarded registry of native class type tags with their base tags,
 * plus interned engine class names whose heap addresses serve as tags. record_type adds a class
 * and its base, and tag_derives_from walks the base links upward from a tag. instance_with_tag
 * reads an object's tag from the engine and returns the native userdata only when that tag derives
 * from the one asked for.
 */
#include "gdnative/type_database.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zeq::gdnative {
namespace {

struct TypeRecord {
    std::string class_name;
    const void* tag;
    std::string base_name;
    const void* base_tag;
};

struct TypeDatabase {
    std::mutex mutex;
    std::vector<TypeRecord> records;
    // Each unique_ptr keeps its string at a fixed address while the vector grows, so a tag already
    // handed out stays valid.
    std::vector<std::unique_ptr<std::string>> engine_classes;  // their addresses are the tags
};

TypeDatabase& database() {
    // As a function-local static it is built on first use, whatever the static initialisation
    // order across files.
    static TypeDatabase db;
    return db;
}

}  // namespace

const void* engine_class_tag(const char* class_name) {
    TypeDatabase& db = database();
    std::lock_guard<std::mutex> lock(db.mutex);
    // A linear search by name, so the same name always yields the same tag; two calls with "Node"
    // return one address.
    for (const auto& name : db.engine_classes) {
        if (*name == class_name) {
            return name.get();
        }
    }
    db.engine_classes.push_back(std::make_unique<std::string>(class_name));
    return db.engine_classes.back().get();
}

void record_type(const char* class_name, const void* tag, const char* base_name, const void* base_tag) {
    TypeDatabase& db = database();
    std::lock_guard<std::mutex> lock(db.mutex);
    db.records.push_back(TypeRecord{class_name, tag, base_name, base_tag});
}

bool tag_derives_from(const void* tag, const void* ancestor) {
    TypeDatabase& db = database();
    std::lock_guard<std::mutex> lock(db.mutex);
    // Each step moves to a base class; the bound stops a malformed cycle.
    for (size_t step = 0; tag != nullptr && step <= db.records.size(); ++step) {
        if (tag == ancestor) {
            return true;
        }
        const void* next = nullptr;
        // The first matching record wins, and a tag with no record leaves next null, which ends
        // the walk with false.
        for (const TypeRecord& record : db.records) {
            if (record.tag == tag) {
                next = record.base_tag;
                break;
            }
        }
        tag = next;
    }
    return false;
}

void* instance_with_tag(godot_object* object, const void* tag) {
    const EngineApi& api = engine();
    // Without the NativeScript 1.1 interface no type tag can be read, so no instance is returned.
    if (object == nullptr || api.nativescript_1_1 == nullptr) {
        return nullptr;
    }
    const void* object_tag = api.nativescript_1_1->godot_nativescript_get_type_tag(object);
    if (object_tag == nullptr || !tag_derives_from(object_tag, tag)) {
        return nullptr;
    }
    return api.nativescript->godot_nativescript_get_userdata(object);
}

}  // namespace zeq::gdnative
