#include "platform/pipe_server.h"

// What a listener does the same way on every platform.

namespace zeq::platform {

std::unique_ptr<PipeStream> PipeListener::accept(int timeout_ms) {
    std::unique_ptr<PipeStream> client;
    std::string ignored;
    accept(timeout_ms, nullptr, client, ignored);
    return client;
}

}  // namespace zeq::platform
