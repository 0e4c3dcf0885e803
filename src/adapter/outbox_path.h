#pragma once

// Where the achievement outbox lives: a user:// path (the engine's user data
// folder) or a full path the game chose.

#include <string>

#include "desktop/sdk_error.h"

namespace zeq::adapter {

inline constexpr const char* kDefaultOutboxPath = "user://zeq/achievement_outbox.dat";

// `game_path` empty means the default. A user:// path is placed under
// `user_data_dir`; any other path must be a full path of this system. Refused
// (INVALID_INPUT): NUL bytes, a ".." part, a path that ends in a separator,
// an empty name, a relative or res:// path.
bool resolve_outbox_path(const std::string& game_path, const std::string& user_data_dir, std::string& resolved,
                         desktop::SdkError& error);

}  // namespace zeq::adapter
