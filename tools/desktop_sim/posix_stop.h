#pragma once

namespace zeq::desktop_sim {

// Becomes readable (and stays so) once a stop was requested; -1 before
// install_stop_handlers succeeded.
int stop_fd();

}  // namespace zeq::desktop_sim
