#pragma once

// Who serves a named pipe that we opened as a client. Pipe names are first
// come, first served: a process of another user (or a service) that creates
// the name before the real server would receive everything the game writes,
// secrets included. So an opened pipe is kept only when the process serving
// it runs as the game's own user; both the desktop pipe and the hosted pipes
// make this check.

#include <string>

namespace zeq::platform {

enum class PipeServerVerdict {
    ours,        // the serving process runs as the calling process's user
    foreign,     // it runs as another user
    unverified,  // the server or a user could not be found out; see `error_code`
};

struct PipeServerCheck {
    PipeServerVerdict verdict = PipeServerVerdict::unverified;
    std::string server_user;       // SID text such as "S-1-5-18", when known
    std::string own_user;          // SID text of the calling process's user, when known
    unsigned long error_code = 0;  // Win32 code when unverified
};

// `pipe` is the client end (a HANDLE) of an open named pipe. The server is
// the process the pipe reports as its server; its user is the user of that
// process's token.
PipeServerCheck check_pipe_server(void* pipe);

// The comparison on its own, for two SIDs (PSID): `server_sid` against
// `own_sid`. Null SIDs, or SIDs that are not valid, are unverified.
PipeServerCheck compare_pipe_users(void* server_sid, void* own_sid);

// The user of the calling process's token as SID text; empty when unknown.
std::string own_user_sid_text();

}  // namespace zeq::platform
