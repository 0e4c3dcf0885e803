#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop_sim/achievement_store.h"
#include "desktop_sim/scenario.h"
#include "desktop_sim/sim_config.h"

namespace zeq::desktop_sim {

// The server end of one accepted pipe connection (a socket on POSIX, a pipe
// instance on Windows). Used by one thread.
class SimConnection {
public:
    enum class ReadStatus {
        data,     // `got` bytes (at least one) were read
        timeout,  // nothing arrived within the wait
        closed,   // the client is gone or the pipe failed
        stopped,  // the simulator is shutting down
    };

    virtual ~SimConnection() = default;

    // Waits up to `timeout_ms` for bytes and reads what is there, at most `capacity`.
    virtual ReadStatus read_some(uint8_t* out, size_t capacity, size_t& got, int32_t timeout_ms) = 0;
    // Writes every byte; false when the client is gone or the simulator stops.
    virtual bool write_all(const uint8_t* data, size_t size) = 0;
};

// What every connection shares; all of it outlives the connections.
struct SimShared {
    const SimConfig* config = nullptr;
    const Scenario* scenario = nullptr;
    AchievementStore* store = nullptr;
};

// Serves one connection until the client leaves, the scenario closes it, a bad
// frame arrives or the simulator stops. Platform-neutral.
void serve_connection(SimConnection& connection, const SimShared& shared, int64_t connection_index);

}  // namespace zeq::desktop_sim
