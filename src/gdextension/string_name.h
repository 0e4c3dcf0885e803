#pragma once

// Owning wrappers of the engine's StringName, and the names the binding
// keeps: each is made on first use (never before the extension initializes)
// and all are freed when the extension deinitializes, so no engine value
// outlives the extension.

#include <gdextension_interface.h>

#include <string_view>

#include "zeq_godot4_api.gen.h"

namespace zeq::gdextension {

class StringName {
public:
    StringName();  // empty
    explicit StringName(std::string_view utf8);
    StringName(const StringName& other);
    StringName& operator=(const StringName& other);
    ~StringName();

    static StringName copy_of(GDExtensionConstStringNamePtr raw);

    bool operator==(const StringName& other) const;
    bool operator!=(const StringName& other) const { return !(*this == other); }

    GDExtensionConstStringNamePtr raw() const { return opaque_; }
    GDExtensionStringNamePtr raw() { return opaque_; }

private:
    alignas(8) unsigned char opaque_[api::kSizeStringName];
};

// The kept StringName for `text`; the same object for the same text until
// free_kept_names(). Only after the extension has initialized.
const StringName& kept_name(std::string_view text);
// At deinitialize: every kept name is freed.
void free_kept_names();
// How many names are kept now.
size_t kept_name_count();

}  // namespace zeq::gdextension
