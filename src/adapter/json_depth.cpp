/*
 * Scans the text once, tracking whether it is inside a string and whether the previous character
 * was a backslash. It counts open arrays and objects and fails as soon as the count passes the
 * limit.
 */
#include "adapter/json_depth.h"

namespace zeq::adapter {

bool json_nesting_within(const std::string& text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote inside a string does
            // not end it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) {
                return false;
            }
            break;
        case ']':
        case '}':
            // A stray closer is the parser's to report; it never lowers
            // the count below zero.
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

}  // namespace zeq::adapter
