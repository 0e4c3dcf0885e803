#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hostbridge/hosted_types.h"

namespace zeq::hostbridge {

// What the multiplayer object needs of a hosted room session: a blocking
// connect that yields the data-plane descriptor, a non-blocking poll for the
// room's events, close, and a cancel that any thread may call to make a
// connect in progress give up. HostedSessionClient is the real one; tests
// put a scripted one in its place.
class HostedRoomSession {
public:
    virtual ~HostedRoomSession() = default;

    virtual bool connect(const HostedBootstrapContext& context, DataPlaneDescriptor& descriptor,
                         std::string& error) = 0;
    // False: the session is over for the reason in `error`.
    virtual bool poll(std::vector<HostedRoomEvent>& events, std::string& error) = 0;
    virtual void close() = 0;
    // The same as close(), except that the bridge is not told yet: the
    // returned call (or the destruction of its last copy) does that, so that
    // it can wait until our last data-plane frames are through. Empty when
    // there was nothing to tell.
    virtual std::function<void()> close_later() {
        close();
        return {};
    }
    virtual void cancel() = 0;
};

}  // namespace zeq::hostbridge
