/*
 * Declares owners for three engine pool array types. Each class holds the engine value itself and
 * destroys it in its destructor. PoolByteArray and PoolIntArray copy through the engine.
 * PoolStringArray forbids copies and can only be created through adopt.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "gdnative/engine_api.h"
#include "gdnative/engine_string.h"

namespace zeq::gdnative {

// Owns one engine PoolByteArray.
class PoolByteArray {
public:
    PoolByteArray();
    // Explicit, so a byte vector never converts into an engine array silently.
    explicit PoolByteArray(const std::vector<uint8_t>& bytes);
    PoolByteArray(const PoolByteArray& other);
    PoolByteArray& operator=(const PoolByteArray& other);
    ~PoolByteArray();

    // Takes over an engine array without copying it.
    static PoolByteArray adopt(godot_pool_byte_array raw);

    int size() const;
    std::vector<uint8_t> to_vector() const;

    const godot_pool_byte_array* raw() const { return &value_; }

private:
    struct Adopt {};
    // The tag keeps the raw-value constructor private and separate from the public ones.
    PoolByteArray(Adopt, godot_pool_byte_array raw) : value_(raw) {}

    godot_pool_byte_array value_;
};

// Owns one engine PoolIntArray (32-bit elements, as the engine keeps them).
class PoolIntArray {
public:
    PoolIntArray();
    PoolIntArray(const PoolIntArray& other);
    PoolIntArray& operator=(const PoolIntArray& other);
    ~PoolIntArray();

    void append(int32_t value);
    int size() const;

    const godot_pool_int_array* raw() const { return &value_; }

private:
    godot_pool_int_array value_;
};

// Owns one engine PoolStringArray; read-only use.
class PoolStringArray {
public:
    // Copies are deleted. Returning from adopt and initializing from it rely on guaranteed copy
    // elision.
    PoolStringArray(const PoolStringArray&) = delete;
    PoolStringArray& operator=(const PoolStringArray&) = delete;
    ~PoolStringArray();

    static PoolStringArray adopt(godot_pool_string_array raw);

    int size() const;
    String at(int index) const;

private:
    // Private, so adopt is the only way to make one.
    explicit PoolStringArray(godot_pool_string_array raw) : value_(raw) {}

    godot_pool_string_array value_;
};

}  // namespace zeq::gdnative
