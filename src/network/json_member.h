#pragma once

// Looking up a member of a JSON object parsed into protobuf's Struct (the
// form google::protobuf::util::JsonStringToMessage gives). Header-only, so
// that the hosted session, the data plane and the relay tools share it
// without linking each other.

#include <google/protobuf/struct.pb.h>

namespace zeq::network {

// The member `name` when it is present and of the `kind` asked for, else null.
inline const google::protobuf::Value* json_member(const google::protobuf::Struct& object, const char* name,
                                                  google::protobuf::Value::KindCase kind) {
    const auto found = object.fields().find(name);
    if (found == object.fields().end() || found->second.kind_case() != kind) {
        return nullptr;
    }
    return &found->second;
}

}  // namespace zeq::network
