#pragma once

// The engine's error numbers (its Error enumeration) for what the
// multiplayer layer answers. They are the engine's own values and live here
// only: the layers below speak in their own results.

#include <cstdint>

#include "multiplayer/multiplayer_events.h"
#include "network/peer_packet_sender.h"

namespace zeq::adapter {

inline constexpr int64_t kEngineOk = 0;
inline constexpr int64_t kEngineErrAlreadyInUse = 22;
inline constexpr int64_t kEngineErrConnectionError = 27;
inline constexpr int64_t kEngineErrInvalidParameter = 31;
inline constexpr int64_t kEngineErrBusy = 44;

inline constexpr int64_t engine_error(network::MultiplayerResult result) {
    switch (result) {
    case network::MultiplayerResult::ok:
        return kEngineOk;
    case network::MultiplayerResult::already_in_use:
        return kEngineErrAlreadyInUse;
    case network::MultiplayerResult::connection_error:
        return kEngineErrConnectionError;
    case network::MultiplayerResult::invalid_parameter:
        return kEngineErrInvalidParameter;
    }
    return kEngineErrConnectionError;
}

inline constexpr int64_t engine_error(network::SendPacketResult result) {
    switch (result) {
    case network::SendPacketResult::ok:
        return kEngineOk;
    case network::SendPacketResult::connection_error:
        return kEngineErrConnectionError;
    case network::SendPacketResult::invalid_parameter:
        return kEngineErrInvalidParameter;
    case network::SendPacketResult::queue_full:
        return kEngineErrBusy;
    }
    return kEngineErrConnectionError;
}

}  // namespace zeq::adapter
