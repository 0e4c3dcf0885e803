#pragma once

// The client end of a pipe: a Windows named pipe, or on POSIX the Unix stream
// socket standing in for it. Both the desktop pipe and the hosted pipes open
// theirs here, with the same owner check: a pipe name can be taken by another
// user first, and whoever serves it would read everything the game writes,
// secrets included, so a server that does not run as the game's own user is
// never talked to.

#include <cstdint>
#include <string>

namespace zeq::platform {

enum class PipeOpenStatus {
    opened,      // `handle` is the client end, served by this user
    missing,     // nobody serves the name (yet)
    busy,        // every instance is taken (Windows) or the backlog is full (POSIX)
    failed,      // any other failure; see `error_code`
    foreign,     // served by another user; see `server_user` and `own_user`
    unverified,  // who serves it could not be found out; see `error_code`
};

struct PipeOpenResult {
    PipeOpenStatus status = PipeOpenStatus::failed;
    // The socket (POSIX) or the HANDLE (Windows), only with `opened`: non-blocking
    // (POSIX) or opened for overlapped I/O (Windows). The caller closes it.
    intptr_t handle = -1;
    unsigned long error_code = 0;  // errno (POSIX) or Win32 code (Windows)
    std::string server_user;       // user id (POSIX) or SID text (Windows), with `foreign`
    std::string own_user;          // this process's user, the same way
};

// How a Windows pipe name that is not valid UTF-8 becomes the system's UTF-16
// name. On POSIX a name is bytes and either rule opens the same socket.
enum class PipeNameText {
    strict,   // refused as a whole: only the bare \\.\pipe\ prefix is left, which opens nothing
    lenient,  // every invalid sequence is replaced by U+FFFD, the rest kept
};

// One attempt at opening `endpoint` (mapped as pipe_names.h describes). It
// never waits for a missing or busy pipe: the caller decides whether to try
// again. A server of another user, or one that cannot be checked, is closed
// again before anything was written to it.
PipeOpenResult open_pipe_client(const std::string& endpoint, PipeNameText text);

}  // namespace zeq::platform
