#pragma once

// Where a server may put a Unix socket (POSIX). A socket in a folder that
// others can write to could be swapped for theirs, and a leftover entry could
// be anything: a server only ever listens in a private folder of its own user.

#include <string>

namespace zeq::platform {

// Gets `path` ready for a listening socket, in the safe form: the folder must
// exist, belong to this user and be writable by nobody else; an existing
// entry at the path must be a socket of this user that nobody serves any more
// (it is then removed, and `removed_stale` set). Anything else is refused with
// `error`, and nothing is touched.
bool prepare_socket_path(const std::string& path, bool& removed_stale, std::string& error);

// The folder part of a socket path ("." when it has none).
std::string socket_folder(const std::string& path);

}  // namespace zeq::platform
