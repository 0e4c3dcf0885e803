/*
 * Maps an endpoint to a Windows pipe name by adding the prefix when it is absent, or to a POSIX
 * socket path by stripping the prefix and placing any relative name in a runtime folder.
 */
#include "platform/pipe_names.h"

#include <cstdlib>

namespace zeq::platform {
namespace {

// A text shorter than the prefix compares unequal instead of throwing, since position 0 is always
// in range.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string windows_pipe_name(const std::string& endpoint) {
    if (starts_with(endpoint, kPipePrefix)) {
        return endpoint;
    }
    return std::string(kPipePrefix) + endpoint;
}

std::string posix_socket_path(const std::string& endpoint) {
    std::string name = endpoint;
    if (starts_with(name, kPipePrefix)) {
        name.erase(0, std::string(kPipePrefix).size());
    }
    if (!name.empty() && name[0] == '/') {
        return name;
    }
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = (runtime_dir != nullptr && runtime_dir[0] != '\0') ? runtime_dir : "/tmp";
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder + name;
}

}  // namespace zeq::platform
