#pragma once

#include <string>

namespace zeq::platform {

inline constexpr const char* kPipePrefix = "\\\\.\\pipe\\";

// Windows: the full pipe name for an endpoint. An endpoint that does not
// begin with the exact, case-sensitive \\.\pipe\ prefix gets it in front.
std::string windows_pipe_name(const std::string& endpoint);

// POSIX: where the stream socket standing in for a pipe lives. A leading
// \\.\pipe\ (exact) is stripped; a remaining name that begins with '/' is a
// path as it stands; otherwise it lives in $XDG_RUNTIME_DIR, or /tmp when that
// is unset or empty.
std::string posix_socket_path(const std::string& endpoint);

}  // namespace zeq::platform
