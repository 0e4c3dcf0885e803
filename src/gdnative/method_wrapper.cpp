/*
 * Formats a refused call as one engine error tagged with the method name, such as "Peer.poll takes
 * 1 argument(s) but was called with 0; the call was refused".
 */
#include "gdnative/method_wrapper.h"

#include <string>

namespace zeq::gdnative {

void report_argument_count_mismatch(const char* class_name, const char* method_name, int declared, int given) {
    const std::string text = std::string(class_name) + "." + method_name + " takes " + std::to_string(declared) +
                             " argument(s) but was called with " + std::to_string(given) + "; the call was refused";
    print_engine_error(text.c_str(), method_name);
}

}  // namespace zeq::gdnative
