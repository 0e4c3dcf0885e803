// zeq-desktop-sim: a stand-in for the desktop client, for development and tests.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/desktop_editions.h"
#include "desktop_sim/achievement_store.h"
#include "desktop_sim/scenario.h"
#include "desktop_sim/sim_log.h"
#include "desktop_sim/sim_options.h"
#include "desktop_sim/sim_server.h"

namespace {

using namespace zeq::desktop_sim;

// Limit on the scenario file size; read_file stops as soon as the text read so far passes it.
constexpr size_t kMaxScenarioBytes = 1024 * 1024;

bool read_file(const std::string& path, std::string& text, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open scenario file " + path;
        return false;
    }
    text.clear();
    char buffer[4096];
    // The last read is partial, so read() returns false, but gcount() is still above zero and
    // those bytes are appended. The loop ends on the first read that yields nothing. A file of
    // exactly 1 MiB is accepted.
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxScenarioBytes) {
            error = "scenario file " + path + " is larger than 1 MiB";
            return false;
        }
    }
    return true;
}

std::string folder_of(const std::string& program) {
    const size_t slash = program.find_last_of("/\\");
    // Examples: "/usr/bin/sim" gives "/usr/bin", "/sim" gives "/" so the root is kept, and "sim"
    // gives ".". Backslashes count as separators too.
    return slash == std::string::npos ? "." : program.substr(0, slash == 0 ? 1 : slash);
}

bool load_scenario(const SimOptions& options, Scenario& scenario, std::string& error) {
    if (!options.scenario_path.empty()) {
        std::string text;
        // The file is added first and the directives after it, in command-line order; the first
        // directive that fails stops loading and is named in the error.
        if (!read_file(options.scenario_path, text, error) || !scenario.add_text(text, options.scenario_path, error)) {
            return false;
        }
    }
    for (const std::string& line : options.directives) {
        std::string line_error;
        if (!scenario.add_line(line, line_error)) {
            error = "--directive \"" + line + "\": " + line_error;
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // With argc 0 or a null argv[0], the fixed name is used, and folder_of then gives ".".
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "zeq-desktop-sim";
    SimOptions options;
    // These defaults are filled in before parse_sim_options runs on the same options object.
    options.environment = environment_for_program(program);
    options.config.install_root = folder_of(program);

    // argv[0] is skipped when present; with argc 0 the range is empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string error;
    if (!parse_sim_options(args, options, error)) {
        std::fprintf(stderr, "%s\nzeq-desktop-sim: %s (see --help)\n", sim_usage().c_str(), error.c_str());
        // Usage and scenario errors exit with 2; failures to install handlers or to serve exit
        // with 1.
        return 2;
    }
    if (options.show_help) {
        std::fputs(sim_help().c_str(), stdout);
        return 0;
    }
    Scenario scenario;
    if (!load_scenario(options, scenario, error)) {
        std::fprintf(stderr, "zeq-desktop-sim: %s\n", error.c_str());
        return 2;
    }

    const char* variable = std::getenv(zeq::desktop::kPipeEndpointVariable);
    // An unset variable is passed as an empty string.
    const std::string endpoint = served_endpoint(options, variable != nullptr ? variable : "");
    if (!install_stop_handlers(error)) {
        sim_log(error);
        return 1;
    }
    sim_log("edition " + options.environment + ", endpoint " + endpoint +
            (scenario.empty() ? "" : ", with a scenario"));

    AchievementStore store;
    // shared points at main's locals, which stay alive until run_sim_server has returned.
    SimShared shared;
    shared.config = &options.config;
    shared.scenario = &scenario;
    shared.store = &store;
    if (!run_sim_server(endpoint, shared, error)) {
        sim_log(error);
        return 1;
    }
    sim_log("stopped");
    return 0;
}
