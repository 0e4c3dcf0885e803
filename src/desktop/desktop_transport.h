#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/sdk_error.h"

namespace zeq::desktop {

enum class DesktopReadResult : int32_t {
    frame = 0,    // a whole frame was read into the caller's vector
    no_data = 1,  // nothing had begun to arrive and the idle wait ended
    closed = 2,   // the peer is gone, the transport is not connected, or it was cancelled
    failed = 3,   // the error record was filled
};

// Moves desktop pipe frames. Every operation but `cancel` and `wake` is
// called by one thread at a time; those two may come from any thread at any
// moment and never block.
class DesktopTransport {
public:
    virtual ~DesktopTransport() = default;

    // Blocks until connected or `timeout_ms` has passed. After a `cancel` it
    // returns false and leaves `error` untouched.
    virtual bool connect(const std::string& endpoint, int64_t timeout_ms, SdkError& error) = 0;
    // Blocks until the whole frame is written.
    virtual bool write_frame(const std::vector<uint8_t>& payload, SdkError& error) = 0;
    // Reads one frame once its bytes have begun to arrive; otherwise waits up
    // to `idle_wait_ms`. Writes `error` only for `failed`.
    virtual DesktopReadResult read_frame(std::vector<uint8_t>& payload, int32_t idle_wait_ms, SdkError& error) = 0;
    // Ends every blocking wait promptly; later idle waits end at once with
    // `closed` until the next `connect`.
    virtual void cancel() = 0;
    // Cancels, then closes; the object may connect again.
    virtual void close() = 0;
    // Ends the idle wait of the `read_frame` under way at once with
    // `no_data` (the reader's owner has new work), or, when none is under
    // way, the next one: a wake is kept until an idle wait uses it up. Unlike
    // `cancel` it ends one wait only. A transport that cannot be woken keeps
    // this default, and its reader sits out its idle waits.
    virtual void wake() {}
};

}  // namespace zeq::desktop
