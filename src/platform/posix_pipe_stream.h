#pragma once

// POSIX only, beside pipe_server.h: a server stream over a socket that did
// not come from a PipeListener.

#include <memory>

#include "platform/pipe_server.h"

namespace zeq::platform {

// Adopts the connected stream socket `fd` (one end of a socketpair, say) as
// the server end of a pipe; the stream closes it. `stop` may be null.
std::unique_ptr<PipeStream> adopt_socket_stream(int fd, const CancelSignal* stop = nullptr);

}  // namespace zeq::platform
