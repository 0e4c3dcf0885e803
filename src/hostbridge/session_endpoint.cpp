#include "hostbridge/session_endpoint.h"

#include "desktop/desktop_editions.h"
#include "platform/pipe_names.h"

namespace zeq::hostbridge {
namespace {

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool is_plain_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        if (c == '/' || c == '\\' || is_control(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_plain_pipe_name(const std::string& endpoint) {
    const std::string prefix = zeq::desktop::kPipePrefix;
    const bool prefixed = endpoint.compare(0, prefix.size(), prefix) == 0;
    return is_plain_name(prefixed ? endpoint.substr(prefix.size()) : endpoint);
}

bool is_socket_beside(const std::string& session_endpoint, const std::string& bootstrap_endpoint) {
    // Control characters have no place anywhere in the path, the folder included.
    for (const char c : session_endpoint) {
        if (is_control(c)) {
            return false;
        }
    }
    const std::string session = zeq::platform::posix_socket_path(session_endpoint);
    const std::string bootstrap = zeq::platform::posix_socket_path(bootstrap_endpoint);
    const size_t session_slash = session.rfind('/');
    const size_t bootstrap_slash = bootstrap.rfind('/');
    if (session_slash == std::string::npos || bootstrap_slash == std::string::npos) {
        return false;
    }
    return session.substr(0, session_slash) == bootstrap.substr(0, bootstrap_slash) &&
           is_plain_name(session.substr(session_slash + 1));
}

}  // namespace zeq::hostbridge
