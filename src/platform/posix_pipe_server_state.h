#pragma once

// What the POSIX listener and stream hold behind pipe_server.h.

#include <sys/stat.h>

#include "platform/pipe_server.h"

namespace zeq::platform {

struct PipeStream::State {
    int fd = -1;  // the accepted socket
};

struct PipeListener::State {
    int fd = -1;           // the listening socket
    struct stat bound {};  // the socket file as listen() made it
};

}  // namespace zeq::platform
