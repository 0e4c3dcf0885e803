#pragma once

#include "desktop_sim/sim_connection.h"

namespace zeq::desktop_sim {

// One accepted stream socket; every wait also watches the stop pipe.
class PosixSocketConnection : public SimConnection {
public:
    // Takes ownership of `fd` and makes it non-blocking.
    PosixSocketConnection(int fd, int stop_fd);
    ~PosixSocketConnection() override;
    PosixSocketConnection(const PosixSocketConnection&) = delete;
    PosixSocketConnection& operator=(const PosixSocketConnection&) = delete;

    ReadStatus read_some(uint8_t* out, size_t capacity, size_t& got, int32_t timeout_ms) override;
    bool write_all(const uint8_t* data, size_t size) override;

private:
    int fd_;
    int stop_fd_;
};

}  // namespace zeq::desktop_sim
