#pragma once

#include <string>

namespace zeq::desktop_sim {

// Gets `path` ready for a listening socket, in the safe form: the folder must
// exist, belong to this user and be writable by nobody else; an existing
// entry at the path must be a socket of this user that nobody serves any more
// (it is then removed). Anything else is refused with `error`, and nothing is
// touched.
bool prepare_socket_path(const std::string& path, std::string& error);

// The folder part of a socket path ("." when it has none).
std::string socket_folder(const std::string& path);

}  // namespace zeq::desktop_sim
