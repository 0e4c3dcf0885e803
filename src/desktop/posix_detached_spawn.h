#pragma once

#include <string>

namespace zeq::desktop {

// Starts `executable` without arguments in `working_folder` and lets it go:
// it runs in a session of its own, with default signal handling, inherits no
// descriptor but stdin, stdout and stderr, and is never a child of this
// process (so it cannot linger as a zombie of the game). True once the system
// has started it; it does not wait for the program to do anything.
bool spawn_detached(const std::string& executable, const std::string& working_folder);

}  // namespace zeq::desktop
