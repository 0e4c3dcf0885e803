#pragma once

#include <string>

namespace zeq::hostbridge_sim {

// Makes SIGINT and SIGTERM (POSIX) or Ctrl+C, Ctrl+Break and closing the
// console (Windows) ask the simulator to stop instead of killing it, so that
// it closes its pipes (and on POSIX removes its sockets) on the way out.
bool install_stop_handlers(std::string& error);

// True once one of those arrived. Safe from any thread.
bool stop_requested();

}  // namespace zeq::hostbridge_sim
