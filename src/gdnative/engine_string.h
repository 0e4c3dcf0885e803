#pragma once

#include <string>
#include <string_view>

#include "gdnative/engine_api.h"

namespace zeq::gdnative {

// Owns one engine String. Text crosses the boundary as UTF-8 both ways.
class String {
public:
    String();
    explicit String(std::string_view utf8);
    String(const String& other);
    String(String&& other) noexcept;
    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    ~String();

    // Takes over a String the engine handed out (its destructor runs here).
    static String adopt(godot_string raw);

    std::string utf8() const;
    int length() const;

    const godot_string* raw() const { return &value_; }
    godot_string* raw() { return &value_; }

private:
    struct Adopt {};
    String(Adopt, godot_string raw) : value_(raw) {}

    godot_string value_;
};

}  // namespace zeq::gdnative
