#pragma once

#include <windows.h>

#include <vector>

#include "desktop_sim/sim_connection.h"

namespace zeq::desktop_sim {

// One connected instance of an overlapped byte-mode pipe. A read that did not
// finish within its wait stays pending and is picked up by the next call.
class WindowsPipeConnection : public SimConnection {
public:
    // Takes ownership of `pipe`.
    WindowsPipeConnection(HANDLE pipe, HANDLE stop_event);
    ~WindowsPipeConnection() override;
    WindowsPipeConnection(const WindowsPipeConnection&) = delete;
    WindowsPipeConnection& operator=(const WindowsPipeConnection&) = delete;

    ReadStatus read_some(uint8_t* out, size_t capacity, size_t& got, int32_t timeout_ms) override;
    bool write_all(const uint8_t* data, size_t size) override;

private:
    void cancel_pending_read();
    ReadStatus take_buffered(uint8_t* out, size_t capacity, size_t& got);

    HANDLE pipe_;
    HANDLE stop_event_;
    HANDLE read_event_;
    HANDLE write_event_;
    OVERLAPPED read_overlapped_{};
    bool read_pending_ = false;
    std::vector<uint8_t> read_buffer_;
    size_t offset_ = 0;    // where the unread part of read_buffer_ starts
    size_t buffered_ = 0;  // bytes read from the pipe but not handed out yet
};

}  // namespace zeq::desktop_sim
