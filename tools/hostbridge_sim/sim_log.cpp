/*
 * Writes simulator log lines to standard error, flushed after each line.
 */
#include "hostbridge_sim/sim_log.h"

#include <iostream>

namespace zeq::hostbridge_sim {

void log_line(const std::string& text) { std::cerr << "zeq-hostbridge-sim: " << text << std::endl; }

}  // namespace zeq::hostbridge_sim
