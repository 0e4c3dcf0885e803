/*
 * Parses the simulator's command line into SimOptions and its SimConfig, picks the environment
 * from the program's own name, resolves which pipe endpoint to serve and builds the help text.
 * parse_sim_options checks each option name against a fixed list before apply_option validates and
 * stores its value. The first error stops parsing and leaves a message in error. served_endpoint
 * reads the parsed endpoint and environment to choose the pipe.
 */
#include "desktop_sim/sim_options.h"

#include <cctype>
#include <cstdlib>

#include "desktop/desktop_editions.h"
#include "desktop_sim/scenario.h"

namespace zeq::desktop_sim {
namespace {

std::string lower_ascii(std::string text) {
    for (char& ch : text) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return text;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool parse_app_id(const std::string& text, uint32_t& value, std::string& error) {
    // Allowing only digits, at most ten of them, keeps strtoull from overflowing and rules out
    // signs, blanks and hex. The range check then rejects 0 and values such as 4294967296. Leading
    // zeros count toward the ten: 0000000042 passes, 00000000042 does not.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        error = "--app-id needs a number from 1 to 4294967295";
        return false;
    }
    const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (parsed == 0 || parsed > 4294967295ULL) {
        error = "--app-id needs a number from 1 to 4294967295";
        return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

bool is_known_option(const std::string& name) {
    static const char* const kNames[] = {
        "--env",     "--endpoint",   "--scenario", "--directive",   "--protocol-version", "--capabilities",
        "--user-id", "--account-id", "--nickname", "--display-tag", "--app-id",
    };
    for (const char* known : kNames) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

bool apply_option(const std::string& name, const std::string& value, SimOptions& options, std::string& error) {
    SimConfig& config = options.config;
    // --env accepts only lowercase prod, preview or dev.
    if (name == "--env") {
        if (value != "prod" && value != "preview" && value != "dev") {
            error = "--env takes prod, preview or dev";
            return false;
        }
        options.environment = value;
    } else if (name == "--endpoint") {
        if (value.empty()) {
            error = "--endpoint needs a name";
            return false;
        }
        options.endpoint = value;
    } else if (name == "--scenario") {
        // The scenario path, protocol version and profile fields are stored as given, even when
        // empty; only --endpoint rejects an empty value.
        options.scenario_path = value;
    } else if (name == "--directive") {
        // Each --directive appends, so repeats accumulate in order; the other options overwrite,
        // so their last occurrence wins.
        options.directives.push_back(value);
    } else if (name == "--protocol-version") {
        config.protocol_version = value;
    } else if (name == "--capabilities") {
        // On failure the capability set keeps its previous value, since parse_capability_list
        // assigns only on success.
        return parse_capability_list(value, config.capabilities, error);
    } else if (name == "--user-id") {
        config.user_id = value;
    } else if (name == "--account-id") {
        config.account_id = value;
    } else if (name == "--nickname") {
        config.nickname = value;
    } else if (name == "--display-tag") {
        config.display_tag = value;
    } else if (name == "--app-id") {
        return parse_app_id(value, config.required_app_id, error);
    } else {
        error = "unknown option " + name;
        return false;
    }
    return true;
}

}  // namespace

std::string environment_for_program(const std::string& argv0) {
    size_t start = argv0.find_last_of("/\\");
    // Strips any directory with either slash kind and lowercases, so a path ending in \Foo.EXE
    // compares as foo.
    std::string name = lower_ascii(start == std::string::npos ? argv0 : argv0.substr(start + 1));
    if (ends_with(name, ".exe")) {
        name.resize(name.size() - 4);
    }
    // Two program names select dev and preview; every other name, including an empty argv0, gives
    // prod.
    if (name == "tovanis") {
        return "dev";
    }
    if (name == "kestrovapreview") {
        return "preview";
    }
    return "prod";
}

bool parse_sim_options(const std::vector<std::string>& args, SimOptions& options, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // --help only sets a flag and parsing goes on, so a later bad option still fails.
        if (arg == "--help" || arg == "-h") {
            options.show_help = true;
            continue;
        }
        // Every other argument must start with two dashes; a bare word, or a single-dash option
        // other than -h, is rejected.
        if (arg.compare(0, 2, "--") != 0) {
            error = "unexpected argument \"" + arg + "\"";
            return false;
        }
        const size_t equals = arg.find('=');
        std::string name = arg.substr(0, equals);
        // The name is checked before a value is consumed, so an unknown option never swallows the
        // argument after it.
        if (!is_known_option(name)) {
            error = "unknown option " + name;
            return false;
        }
        std::string value;
        // Both --name=value and --name value are accepted. In the second form the next argument is
        // taken whatever it is, so --nickname --env sets the nickname to --env.
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            error = name + " needs a value";
            return false;
        }
        if (!apply_option(name, value, options, error)) {
            return false;
        }
    }
    return true;
}

// Precedence runs from the --endpoint option, to the endpoint variable when it is non-empty, to
// the pipe prefix followed by the default pipe name of the chosen environment's edition.
std::string served_endpoint(const SimOptions& options, const std::string& endpoint_variable) {
    if (!options.endpoint.empty()) {
        return options.endpoint;
    }
    if (!endpoint_variable.empty()) {
        return endpoint_variable;
    }
    const auto& edition = zeq::desktop::desktop_edition_for(options.environment);
    return std::string(zeq::desktop::kPipePrefix) + edition.default_pipe_name;
}

std::string sim_usage() {
    return "usage: zeq-desktop-sim [--env prod|preview|dev | --endpoint NAME] [--scenario FILE] "
           "[options]";
}

std::string sim_help() {
    std::string text = sim_usage();
    text +=
        "\n"
        "Stands in for the desktop client: serves its pipe, answers attach and commands,\n"
        "keeps achievements per user and app in memory. Logs one line per event to stderr.\n"
        "Options:\n"
        "  --env prod|preview|dev     edition whose pipe is served (default prod; started as\n"
        "                             Tovanis or KestrovaPreview it serves dev or preview)\n"
        "  --endpoint NAME            serve this pipe instead (on POSIX: a socket path, or a\n"
        "                             name in $XDG_RUNTIME_DIR or /tmp); without it a non-empty\n"
        "                             VANTREL_DESKTOP_PIPE_ENDPOINT is served\n"
        "  --scenario FILE            scenario lines to follow (format below)\n"
        "  --directive LINE           one more scenario line (repeatable)\n"
        "  --protocol-version V       desktop_protocol_version in attached (default 1)\n"
        "  --capabilities LIST        granted flags: all (default), none, or a comma list of\n"
        "                             achievements,user_context,hosted_bootstrap,anti_addiction,\n"
        "                             lying_bottle,cloud_archive,leaderboard,share\n"
        "  --user-id ID               signed-in user (default sim-user-1)\n"
        "  --account-id ID            account (default sim-account-1)\n"
        "  --nickname NAME            profile nickname (default \"Sim Player\")\n"
        "  --display-tag TAG          profile display tag (default SimPlayer#0001)\n"
        "  --app-id N                 accept only this app id (others get APP_ID_MISMATCH)\n"
        "  --help                     this text\n"
        "Commands: 1 ping, 2 unlock, 3 progress (progressValue, 1.0 completes), 5 capabilities,\n"
        "16 clear, 22 user profile, 1000 the achievement event ids received (a repeated eventId is\n"
        "applied once); any other type gets success false, UNSUPPORTED_COMMAND.\n";
    // The scenario format help follows the option list.
    text += scenario_help();
    return text;
}

}  // namespace zeq::desktop_sim
