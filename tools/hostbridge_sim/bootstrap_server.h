#pragma once

#include "platform/pipe_server.h"
#include "hostbridge_sim/sim_state.h"

namespace zeq::hostbridge_sim {

using zeq::platform::PipeListener;
using zeq::platform::PipeStream;

// Serves the bootstrap pipe until `state.stop`: one request per connection,
// a launch ticket redeemed for its player's session pipe and secret (or the
// error a control line queued, or the reason it is refused).
void serve_bootstrap(PipeListener& listener, SimState& state);

}  // namespace zeq::hostbridge_sim
