#pragma once

// Lets one thread stop another thread's blocking connect and handshake. The
// multiplayer worker binds a cancel around its transport connects; whoever
// closes the game raises it, and the worker gives up within a slice instead
// of waiting out the transports' time-outs.

#include <atomic>
#include <functional>

namespace zeq::network {

// A flag one thread raises to stop another thread's blocking connect and handshake.
class ConnectCancel {
public:
    void raise();  // any thread
    void clear();
    bool raised() const;

private:
    std::atomic<bool> raised_{false};
};

// While one lives, the blocking socket calls this thread makes give up soon
// (within about 25 ms) after `cancel` is raised: connecting, and every
// send/receive on a socket that still has a send/receive time-out. Scopes
// nest: the innermost wins; destruction restores the previous one.
class ScopedConnectCancel {
public:
    explicit ScopedConnectCancel(const ConnectCancel& cancel);
    ~ScopedConnectCancel();
    ScopedConnectCancel(const ScopedConnectCancel&) = delete;
    ScopedConnectCancel& operator=(const ScopedConnectCancel&) = delete;

private:
    const ConnectCancel* previous_;
};

// The cancel flag bound to the calling thread, or nullptr.
const ConnectCancel* current_connect_cancel();

// --- for the platform socket layers ------------------------------------------

// The longest single wait between two looks at the flag.
inline constexpr int kConnectCancelSliceMs = 25;

enum class CancellableWait { ready, timed_out, cancelled };

// Waits for a socket in slices, looking at `cancel` before each one.
// `wait_slice(ms)` waits once for at most `ms` milliseconds and returns true
// when the socket is ready (an error counts as ready: the call that follows
// reports it). `limit_ms` below 0 waits for as long as it takes.
CancellableWait wait_in_slices(const ConnectCancel& cancel, int limit_ms,
                               const std::function<bool(int)>& wait_slice);

}  // namespace zeq::network
