#pragma once

#include <string>
#include <vector>

#include "platform/cancel_signal.h"
#include "hostbridge/hosted_pipe.h"
#include "hostbridge/hosted_room_session.h"
#include "hostbridge/hosted_types.h"

namespace zeq::hostbridge {

struct RedeemedTicket;

// Turns a launch ticket into an attached room session and a data-plane
// descriptor, then reports the room's events while the owner polls.
//
// Every blocking step of `connect` ends by its phase's own deadline (a
// bridge that accepts a pipe and then says nothing cannot hold the game) and
// by `cancel`, from any thread, within a few milliseconds. `poll` never waits.
class HostedSessionClient final : public HostedRoomSession {
public:
    HostedSessionClient();
    ~HostedSessionClient() override;
    HostedSessionClient(const HostedSessionClient&) = delete;
    HostedSessionClient& operator=(const HostedSessionClient&) = delete;

    // Blocking. True: attached, `descriptor` filled, `error` empty. False:
    // `error` says why and no pipe is left open.
    bool connect(const HostedBootstrapContext& context, DataPlaneDescriptor& descriptor, std::string& error) override;
    // True: nothing is open, the session is alive, or it just ended by a
    // detach notice (the last appended event is then `detached`). False: the
    // session is over for the reason in `error`; the owner closes it.
    bool poll(std::vector<HostedRoomEvent>& events, std::string& error) override;
    // Closes the session pipe, forgets the room and re-arms the client after
    // a `cancel`.
    void close() override;
    // Leaves the session pipe open for the returned call to close.
    std::function<void()> close_later() override;
    // Any thread: makes a `connect` in progress (or about to start) give up
    // with "Hosted session connect cancelled". Stays in force until `close`.
    void cancel() override;

    bool is_open() const { return session_.is_open(); }

private:
    bool connect_steps(const HostedBootstrapContext& context, DataPlaneDescriptor& descriptor, std::string& error);
    bool redeem_ticket(const HostedBootstrapContext& context, RedeemedTicket& ticket, std::string& error);
    bool attach(const RedeemedTicket& ticket, std::string& error);
    bool request_data_plane(DataPlaneDescriptor& descriptor, std::string& error);
    bool handle_polled_frame(const std::string& payload, std::vector<HostedRoomEvent>& events, bool& stop,
                             std::string& error);
    void forget_session();

    platform::CancelSignal cancel_;
    HostedPipe session_;
    std::string room_id_;
    std::string player_id_;
    std::string host_id_;
    std::vector<HostedPlayer> players_;
    // The frame `poll` has started to take in: bytes arrive as they come and
    // the frame is handled once complete, so a stalled bridge never blocks.
    std::string pending_;
};

}  // namespace zeq::hostbridge
