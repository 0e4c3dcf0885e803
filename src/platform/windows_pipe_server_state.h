#pragma once

// What the Windows listener and stream hold behind pipe_server.h.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/pipe_server.h"
#include "platform/windows_owned_handle.h"

namespace zeq::platform {

struct PipeStream::State {
    HANDLE pipe = INVALID_HANDLE_VALUE;  // a connected instance, overlapped
    OwnedHandle read_event = make_request_event();
    OwnedHandle write_event = make_request_event();
    // A read that did not finish within its wait stays pending and is picked
    // up by the next call.
    OVERLAPPED read_request{};
    bool read_pending = false;
    std::vector<uint8_t> read_buffer;
    size_t offset = 0;    // where the unread part of read_buffer starts
    size_t buffered = 0;  // bytes read from the pipe but not handed out yet
};

struct PipeListener::State {
    std::wstring name;
    HANDLE pipe = INVALID_HANDLE_VALUE;  // the instance the next client gets
    std::string create_error;            // why there is no such instance, once serving
    OwnedHandle connect_event = make_request_event();
    OVERLAPPED connect_request{};
    bool connect_pending = false;
};

}  // namespace zeq::platform
