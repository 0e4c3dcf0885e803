#pragma once

#include <string>
#include <vector>

#include "desktop_sim/sim_config.h"

namespace zeq::desktop_sim {

struct SimOptions {
    bool show_help = false;
    std::string environment = "prod";  // "prod", "preview" or "dev"
    std::string endpoint;              // empty: the edition's pipe
    std::string scenario_path;
    std::vector<std::string> directives;  // --directive lines, after the scenario file's
    SimConfig config;
};

// The edition a launch under this program name stands for: the game starts
// the desktop by its edition's executable name, so a copy named "Tovanis"
// serves "dev" and one named "KestrovaPreview" serves "preview" (any case,
// with or without ".exe", any folder). Everything else is "prod".
std::string environment_for_program(const std::string& argv0);

// Parses the arguments after the program name into `options`, which holds the
// defaults (and the environment from the program name) on entry. Accepts
// "--name value" and "--name=value". False with `error` on a usage mistake.
bool parse_sim_options(const std::vector<std::string>& args, SimOptions& options, std::string& error);

// The pipe served: --endpoint, else the variable the game also honours when it
// is not empty, else the edition's default pipe.
std::string served_endpoint(const SimOptions& options, const std::string& endpoint_variable);

std::string sim_usage();  // the one-line usage
std::string sim_help();   // usage, options and the scenario format

}  // namespace zeq::desktop_sim
