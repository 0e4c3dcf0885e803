#pragma once

// Which session endpoints the client opens. The bridge names the session
// pipe in its ticket answer, and the client must not let that name lead it
// anywhere but to a pipe next to the bootstrap pipe: on Windows a name such
// as \\.\pipe\..\UNC\host\pipe\x is resolved by the system to a pipe on
// another machine, which would receive the attach request and the session
// secret (and the user's network logon).

#include <string>

namespace zeq::hostbridge {

// A plain pipe name: after an optional exact \\.\pipe\ prefix, a non-empty
// name without '/' or '\', without control characters (below 0x20, and
// 0x7F), and other than "." and "..".
bool is_plain_pipe_name(const std::string& endpoint);

// POSIX, where a pipe is a socket file: `session_endpoint` resolves to a
// socket in the very folder of the bootstrap socket (the folder text
// compared as written: "." and ".." steps do not count as the same folder),
// under a plain name.
bool is_socket_beside(const std::string& session_endpoint, const std::string& bootstrap_endpoint);

// The platform's rule: a plain pipe name on Windows, a socket beside the
// bootstrap socket on POSIX.
bool session_endpoint_allowed(const std::string& session_endpoint, const std::string& bootstrap_endpoint);

}  // namespace zeq::hostbridge
