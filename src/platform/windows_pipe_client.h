#pragma once

// Windows only, beside pipe_client.h: the wait for a pipe instance to free up.

#include <string>

#include "platform/pipe_client.h"

namespace zeq::platform {

// The full UTF-16 name of `endpoint`'s pipe, its text converted by `text`'s
// rule: strictly, an endpoint that is not valid UTF-8 names nothing and only
// the bare \\.\pipe\ prefix is left; leniently, the prefix is put in front
// of the UTF-8 text when missing and the whole is converted with invalid
// sequences replaced.
std::wstring wide_pipe_name(const std::string& endpoint, PipeNameText text);

// Waits up to `timeout_ms` until an instance of the pipe can be opened;
// returns at once when no such pipe exists.
void wait_for_pipe_instance(const std::string& endpoint, PipeNameText text, int timeout_ms);

}  // namespace zeq::platform
