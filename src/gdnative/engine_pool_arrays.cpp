/*
 * Wraps the engine's byte, int and string pool arrays. Bulk byte transfer goes through a write or
 * read access object, which is opened, used for one memcpy, and destroyed before returning. Copies
 * use the engine's copy function, and assignment copies before destroying its own array. Only a
 * PoolStringArray obtained from the engine can be read, element by element, into Strings.
 */
#include "gdnative/engine_pool_arrays.h"

#include <cstring>

namespace zeq::gdnative {

// --- PoolByteArray ---------------------------------------------------------

PoolByteArray::PoolByteArray() { core().godot_pool_byte_array_new(&value_); }

PoolByteArray::PoolByteArray(const std::vector<uint8_t>& bytes) {
    core().godot_pool_byte_array_new(&value_);
    // An empty vector leaves the freshly created empty array as it is.
    if (bytes.empty()) {
        return;
    }
    core().godot_pool_byte_array_resize(&value_, static_cast<godot_int>(bytes.size()));
    // The size is checked after resizing. If it does not match the requested count, no bytes are
    // written.
    if (size() != static_cast<int>(bytes.size())) {
        return;  // the engine could not grow the array; leave what it has
    }
    // The write access is destroyed as soon as the copy is done.
    godot_pool_byte_array_write_access* access = core().godot_pool_byte_array_write(&value_);
    std::memcpy(core().godot_pool_byte_array_write_access_ptr(access), bytes.data(), bytes.size());
    core().godot_pool_byte_array_write_access_destroy(access);
}

PoolByteArray::PoolByteArray(const PoolByteArray& other) {
    core().godot_pool_byte_array_new_copy(&value_, &other.value_);
}

PoolByteArray& PoolByteArray::operator=(const PoolByteArray& other) {
    if (this != &other) {
        godot_pool_byte_array copy;
        core().godot_pool_byte_array_new_copy(&copy, &other.value_);
        core().godot_pool_byte_array_destroy(&value_);
        value_ = copy;
    }
    return *this;
}

PoolByteArray::~PoolByteArray() { core().godot_pool_byte_array_destroy(&value_); }

PoolByteArray PoolByteArray::adopt(godot_pool_byte_array raw) { return PoolByteArray(Adopt{}, raw); }

int PoolByteArray::size() const { return core().godot_pool_byte_array_size(&value_); }

// A size of zero or less returns an empty vector without opening a read access.
std::vector<uint8_t> PoolByteArray::to_vector() const {
    const int count = size();
    if (count <= 0) {
        return {};
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    godot_pool_byte_array_read_access* access = core().godot_pool_byte_array_read(&value_);
    // Copies exactly count bytes from the engine's buffer while the read access is held.
    std::memcpy(bytes.data(), core().godot_pool_byte_array_read_access_ptr(access), bytes.size());
    core().godot_pool_byte_array_read_access_destroy(access);
    return bytes;
}

// --- PoolIntArray ----------------------------------------------------------

PoolIntArray::PoolIntArray() { core().godot_pool_int_array_new(&value_); }

PoolIntArray::PoolIntArray(const PoolIntArray& other) { core().godot_pool_int_array_new_copy(&value_, &other.value_); }

// Self-assignment is skipped, and the copy is made before the old array is destroyed.
PoolIntArray& PoolIntArray::operator=(const PoolIntArray& other) {
    if (this != &other) {
        godot_pool_int_array copy;
        core().godot_pool_int_array_new_copy(&copy, &other.value_);
        core().godot_pool_int_array_destroy(&value_);
        value_ = copy;
    }
    return *this;
}

PoolIntArray::~PoolIntArray() { core().godot_pool_int_array_destroy(&value_); }

// The value is passed as a 32-bit integer, the width the engine stores.
void PoolIntArray::append(int32_t value) { core().godot_pool_int_array_append(&value_, value); }

int PoolIntArray::size() const { return core().godot_pool_int_array_size(&value_); }

// --- PoolStringArray -------------------------------------------------------

PoolStringArray::~PoolStringArray() { core().godot_pool_string_array_destroy(&value_); }

// Takes over raw without copying it; the destructor will destroy it.
PoolStringArray PoolStringArray::adopt(godot_pool_string_array raw) { return PoolStringArray(raw); }

int PoolStringArray::size() const { return core().godot_pool_string_array_size(&value_); }

// An index out of range returns an empty String without touching the engine array. For example,
// with size 3, index 3 or -1 gives an empty String. An empty element also gives an empty String.
String PoolStringArray::at(int index) const {
    if (index < 0 || index >= size()) {
        return String();
    }
    return String::adopt(core().godot_pool_string_array_get(&value_, index));
}

}  // namespace zeq::gdnative
