#pragma once

// Which session endpoints the client opens. The bridge names the session
// pipe in its ticket answer, and the client must not let that name lead it
// anywhere but to a pipe of the bridge's own: on Windows a name such as
// \\.\pipe\..\UNC\host\pipe\x is resolved by the system to a pipe on another
// machine, which would receive the attach request and the session secret
// (and the user's network logon). Nested names such as \\.\pipe\bridge\room7
// are ordinary pipe names and are accepted.

#include <string>

namespace zeq::hostbridge {

// A pipe of this machine's pipe namespace: after the prefix \\.\pipe\ (exact,
// optional), one or more parts separated by '\' or '/' (the system treats
// both as separators), none of them empty, "." or "..", and no control
// character (below 0x20, and 0x7F) anywhere.
bool is_local_pipe_name(const std::string& endpoint);

// POSIX, where a pipe is a socket file: `session_endpoint` resolves to a
// socket inside the folder of the bootstrap socket, that folder itself or a
// folder below it (the folder text compared as written), every part below it
// neither empty, "." nor "..", and no control character anywhere.
bool is_socket_within(const std::string& session_endpoint, const std::string& bootstrap_endpoint);

// The platform's rule: a local pipe name on Windows, a socket within the
// bootstrap socket's folder on POSIX.
bool session_endpoint_allowed(const std::string& session_endpoint, const std::string& bootstrap_endpoint);

}  // namespace zeq::hostbridge
