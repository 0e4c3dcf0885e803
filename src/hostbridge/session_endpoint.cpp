/*
 * Checks endpoint names before the client opens them. Any control character refuses a name
 * outright. The rest is split into parts, and each part must be a real name, never empty, "." or
 * "..". is_local_pipe_name applies this after an optional platform prefix, with both slash kinds
 * as separators. is_socket_within first requires the session path to start with the bootstrap
 * socket's folder, then checks the remainder with '/' only.
 */
#include "hostbridge/session_endpoint.h"

#include "platform/pipe_names.h"

namespace zeq::hostbridge {
namespace {

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool has_control(const std::string& text) {
    for (const char c : text) {
        if (is_control(c)) {
            return true;
        }
    }
    return false;
}

// `path` split at every character of `separators`: true when there is at
// least one part and no part is empty, "." or "..".
bool parts_are_names(const std::string& path, const char* separators) {
    // Example with "/": "a/b" gives parts a and b, true; "a//b" and "a/" each hold an empty part,
    // and "" is one empty part, so all three are false.
    size_t start = 0;
    for (;;) {
        const size_t end = path.find_first_of(separators, start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

}  // namespace

bool is_local_pipe_name(const std::string& endpoint) {
    if (has_control(endpoint)) {
        return false;
    }
    const std::string prefix = platform::kPipePrefix;
    // Without the prefix the whole text is checked as parts, so a bare name can pass too.
    const bool prefixed = endpoint.compare(0, prefix.size(), prefix) == 0;
    return parts_are_names(prefixed ? endpoint.substr(prefix.size()) : endpoint, "\\/");
}

bool is_socket_within(const std::string& session_endpoint, const std::string& bootstrap_endpoint) {
    if (has_control(session_endpoint)) {
        return false;
    }
    const std::string session = platform::posix_socket_path(session_endpoint);
    const std::string bootstrap = platform::posix_socket_path(bootstrap_endpoint);
    const size_t bootstrap_slash = bootstrap.rfind('/');
    // A bootstrap path with no '/' gives no folder to compare against, so every session endpoint
    // is refused.
    if (bootstrap_slash == std::string::npos) {
        return false;
    }
    // The folder with its slash: "/run/zeq" must not admit "/run/zeq-other/s".
    const std::string folder = bootstrap.substr(0, bootstrap_slash + 1);
    if (session.compare(0, folder.size(), folder) != 0) {
        return false;
    }
    return parts_are_names(session.substr(folder.size()), "/");
}

}  // namespace zeq::hostbridge
