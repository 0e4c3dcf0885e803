#pragma once

#include <gdextension_interface.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zeq_godot4_api.gen.h"

namespace zeq::gdextension {

// Owns one engine PackedByteArray (copy-on-write in the engine, so copies
// are cheap until one is written).
class PackedByteArray {
public:
    PackedByteArray();
    PackedByteArray(const uint8_t* data, size_t size);
    explicit PackedByteArray(const std::vector<uint8_t>& bytes) : PackedByteArray(bytes.data(), bytes.size()) {}
    PackedByteArray(const PackedByteArray& other);
    PackedByteArray& operator=(const PackedByteArray& other);
    ~PackedByteArray();

    static PackedByteArray copy_of(GDExtensionConstTypePtr raw);

    int64_t size() const;
    // The bytes themselves (null when empty); valid while this array lives
    // unchanged.
    const uint8_t* data() const;
    std::vector<uint8_t> to_vector() const;

    void assign_to(GDExtensionTypePtr target) const;

    GDExtensionConstTypePtr raw() const { return opaque_; }
    GDExtensionTypePtr raw() { return opaque_; }

private:
    alignas(8) unsigned char opaque_[api::kSizePackedByteArray];
};

}  // namespace zeq::gdextension
