#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/cancel_signal.h"

namespace zeq::hostbridge {

using Clock = std::chrono::steady_clock;
// A point after which a blocking step gives up; Clock::time_point::max() never comes.
using Deadline = Clock::time_point;

// How one blocking pipe step ended.
enum class PipeIo {
    done,       // every byte moved
    closed,     // the peer has gone (or a call moved zero bytes)
    failed,     // the system call failed
    timed_out,  // the deadline passed first
    cancelled,  // the cancel signal was raised
};

enum class PipeOpen { opened, failed, cancelled };

// The client end of a hosted pipe: a Windows named pipe, or on POSIX the Unix
// stream socket standing in for it. Every wait can be ended by a deadline and
// by the cancel signal, so no step blocks beyond either. One thread uses a
// pipe at a time; only the signal is touched from elsewhere.
class HostedPipe {
public:
    explicit HostedPipe(const platform::CancelSignal& cancel);
    ~HostedPipe();
    HostedPipe(const HostedPipe&) = delete;
    HostedPipe& operator=(const HostedPipe&) = delete;

    // Opens `endpoint` (the \\.\pipe\ prefix is added when missing). A busy
    // pipe is retried with 50 ms waits for up to 5 s; a missing one, or any
    // other failure, ends the attempt at once.
    PipeOpen open(const std::string& endpoint);
    bool is_open() const;
    void close();
    // Gives the open pipe up: this object is closed as after close(), and
    // the pipe itself stays open until the returned call runs (or the last
    // copy of it is destroyed). Empty when nothing was open.
    std::function<void()> release_for_closing();

    PipeIo write_all(const uint8_t* data, size_t size, Deadline deadline);
    PipeIo read_exact(uint8_t* data, size_t size, Deadline deadline);
    // Never waits: reads what is waiting now, at most `capacity` bytes
    // (`got` may be 0). `closed` when the peer has gone and nothing is left.
    PipeIo read_waiting(uint8_t* data, size_t capacity, size_t& got);

private:
    const platform::CancelSignal& cancel_;
    intptr_t handle_;
};

}  // namespace zeq::hostbridge
