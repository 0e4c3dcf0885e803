#pragma once

#include <string>

#include "desktop_sim/sim_connection.h"
#include "platform/cancel_signal.h"

namespace zeq::desktop_sim {

// Makes SIGINT/SIGTERM (POSIX) or the console's Ctrl+C and close events
// (Windows) request a stop of the server and of every connection.
bool install_stop_handlers(std::string& error);

// Asks the server and every connection to stop, as the signals do.
void request_stop();

// Raised once a stop was requested; null before install_stop_handlers.
const zeq::platform::CancelSignal* stop_signal();

// Serves the pipe `endpoint` to any number of clients over time, each
// connection on a thread of its own (connection_threads.h), until a stop is
// requested; then closes every connection
// and removes what it created. False with `error` when the pipe cannot be
// served at all.
bool run_sim_server(const std::string& endpoint, const SimShared& shared, std::string& error);

}  // namespace zeq::desktop_sim
