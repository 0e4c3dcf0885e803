#pragma once

// The script-facing connect calls of the multiplayer classes: the keys a
// connect Dictionary carries, handed to the session as they are.
//   bootstrap:    "launch_ticket", "bootstrap_endpoint", "bootstrap_secret"
//   test context: "sdk_descriptor_json", optional "player_id"
// An absent key reads as empty.

#include "gdnative/engine_dictionary.h"
#include "multiplayer/multiplayer_session.h"

namespace zeq::godot3_adapter {

network::MultiplayerResult connect_session_from_bootstrap(network::MultiplayerSession& session,
                                                          const gdnative::Dictionary& context);
network::MultiplayerResult connect_session_from_test_context(network::MultiplayerSession& session,
                                                             const gdnative::Dictionary& context);

}  // namespace zeq::godot3_adapter
