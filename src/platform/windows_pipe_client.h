#pragma once

// Windows only, beside pipe_client.h: the wait for a pipe instance to free up.

#include <string>

namespace zeq::platform {

// The full UTF-16 name of `endpoint`'s pipe. An endpoint that is not valid
// UTF-8 names nothing, so only the bare \\.\pipe\ prefix is left.
std::wstring wide_pipe_name(const std::string& endpoint);

// Waits up to `timeout_ms` until an instance of the pipe can be opened;
// returns at once when no such pipe exists.
void wait_for_pipe_instance(const std::string& endpoint, int timeout_ms);

}  // namespace zeq::platform
