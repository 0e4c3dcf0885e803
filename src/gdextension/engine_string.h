#pragma once

#include <gdextension_interface.h>

#include <string>
#include <string_view>

#include "zeq_godot4_api.gen.h"

namespace zeq::gdextension {

// Owns one engine String. Text crosses the boundary as UTF-8 both ways.
class String {
public:
    String();
    explicit String(std::string_view utf8);
    String(const String& other);
    String& operator=(const String& other);
    ~String();

    static String copy_of(GDExtensionConstStringPtr raw);

    std::string utf8() const;

    // Writes this text over an engine String that already holds a value (a
    // ptrcall's return slot).
    void assign_to(GDExtensionStringPtr target) const;

    GDExtensionConstStringPtr raw() const { return opaque_; }
    GDExtensionStringPtr raw() { return opaque_; }

private:
    alignas(8) unsigned char opaque_[api::kSizeString];
};

}  // namespace zeq::gdextension
