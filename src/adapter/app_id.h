#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "adapter/engine_environment.h"

namespace zeq::adapter {

// An application id as written on the command line or in the environment:
// the C library's unsigned decimal conversion (leading blanks and one sign
// allowed) must consume the whole text and give 1..4294967295.
std::optional<uint32_t> parse_app_id(const std::string& text);

// The application id for an attach: the configured one when not 0; otherwise
// the first valid command-line form ("--zeq-app-id N", "--drovo-app-id N",
// "--zeq-app-id=N"), then VANTREL_APP_ID, then ZEQ_APP_ID; 0 when none is
// found. `environment` is null when the engine has no OS singleton.
uint32_t resolve_app_id(uint32_t configured, const EngineEnvironment* environment);

}  // namespace zeq::adapter
