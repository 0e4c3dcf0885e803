/*
 * Wraps an engine PackedByteArray kept inline, built, copied and destroyed only through the
 * engine's builtin functions. Building from raw bytes starts empty, resizes through the engine's
 * resize method, then copies into the storage reached through index 0. Reading goes back through
 * the const index pointer. Writing over existing storage destroys it before copying in, as copy_of
 * and assign_to both do.
 */
#include "gdextension/packed_byte_array.h"

#include <cstring>

#include "gdextension/builtin_functions.h"
#include "gdextension/engine_interface.h"

namespace zeq::gdextension {

PackedByteArray::PackedByteArray() { builtins().bytes_empty(opaque_, nullptr); }

// Delegating to the default constructor leaves a valid empty array on every early return.
PackedByteArray::PackedByteArray(const uint8_t* data, size_t size) : PackedByteArray() {
    // A size of 0 returns before data is read, so a null data pointer is acceptable then.
    if (size == 0) {
        return;
    }
    const int64_t wanted = static_cast<int64_t>(size);
    int64_t error = 0;
    const GDExtensionConstTypePtr args[] = {&wanted};
    // resize is called as a method with one int64 argument and writes its error code into error. A
    // nonzero code skips the copy and prints an engine error instead.
    builtins().bytes_resize(opaque_, args, &error, 1);
    uint8_t* target = error == 0 ? gde().packed_byte_array_operator_index(opaque_, 0) : nullptr;
    if (target == nullptr) {
        print_engine_error("the engine could not hold the bytes", "PackedByteArray");
        return;
    }
    // Exactly size bytes are copied, matching the length the resize asked for.
    std::memcpy(target, data, size);
}

PackedByteArray::PackedByteArray(const PackedByteArray& other) {
    const GDExtensionConstTypePtr args[] = {other.opaque_};
    builtins().bytes_copy(opaque_, args);
}

PackedByteArray& PackedByteArray::operator=(const PackedByteArray& other) {
    if (this != &other) {
        other.assign_to(opaque_);
    }
    return *this;
}

PackedByteArray::~PackedByteArray() { builtins().bytes_destroy(opaque_); }

PackedByteArray PackedByteArray::copy_of(GDExtensionConstTypePtr raw) {
    PackedByteArray out;
    // The default empty array is destroyed before the copy is built in its storage, so it does not
    // leak.
    builtins().bytes_destroy(out.opaque_);
    const GDExtensionConstTypePtr args[] = {raw};
    builtins().bytes_copy(out.opaque_, args);
    return out;
}

int64_t PackedByteArray::size() const {
    int64_t count = 0;
    // The engine call takes a non-const pointer even for this read, hence the cast. count stays 0
    // if nothing is written.
    builtins().bytes_size(const_cast<unsigned char*>(opaque_), nullptr, &count, 0);
    return count;
}

const uint8_t* PackedByteArray::data() const {
    // Index 0 of an empty array is an error in the engine.
    return size() == 0 ? nullptr : gde().packed_byte_array_operator_index_const(opaque_, 0);
}

std::vector<uint8_t> PackedByteArray::to_vector() const {
    const uint8_t* bytes = data();
    // An empty array gives an empty vector; otherwise size() bytes are copied from data().
    return bytes == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + size());
}

void PackedByteArray::assign_to(GDExtensionTypePtr target) const {
    // The copy is taken before target is destroyed, so assigning an array onto its own storage
    // still reads a live value.
    PackedByteArray copy(*this);
    builtins().bytes_destroy(target);
    const GDExtensionConstTypePtr args[] = {copy.opaque_};
    builtins().bytes_copy(target, args);
}

}  // namespace zeq::gdextension
