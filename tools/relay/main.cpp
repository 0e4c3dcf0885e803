// zeq-relay: the data-plane server for many rooms. See relay_config.h for the
// command line and relay_token.h for the tokens it accepts.

#include <cstdio>
#include <string>
#include <vector>

#include "relay/mint_command.h"
#include "relay/posix_relay_server.h"
#include "relay/relay_config.h"
#include "relay/relay_log.h"
#include "relay/relay_secret.h"
#include "relay/token_check.h"

namespace {

using namespace zeq::relay;

// A command line that cannot be parsed exits with this, after the usage text goes to stderr.
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

// Loads the secret, mints one token from the current Unix time and prints it alone on stdout; a
// failed flush, such as a closed pipe, counts as failure.
int mint(const MintRequest& request) {
    std::string secret;
    std::string error;
    if (!load_relay_secret(request.secret_file, secret, error)) {
        relay_log(error);
        return kExitFailure;
    }
    std::string token;
    if (!mint_for_request(request, secret, unix_now_ms(), token, error)) {
        relay_log("cannot mint: " + error);
        return kExitFailure;
    }
    std::printf("%s\n", token.c_str());
    return std::fflush(stdout) == 0 ? 0 : kExitFailure;
}

int serve(const RelayConfig& config) {
    std::string secret;
    std::string error;
    if (!load_relay_secret(config.secret_file, secret, error)) {
        relay_log(error);
        return kExitFailure;
    }
    // The server takes the secret over; start() has to succeed before run(), whose result becomes
    // the exit code.
    RelayServer server(config, std::move(secret));
    if (!server.start(error)) {
        relay_log(error);
        return kExitFailure;
    }
    return server.run();
}

}  // namespace

int main(int argc, char** argv) {
    // Skips argv[0], the program name; with argc 0 both bounds are argv and the list is empty.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    // Starts as serve; parsing may replace it with help or mint.
    RelayCommand command = RelayCommand::serve;
    RelayConfig config;
    MintRequest request;
    std::string error;
    if (!parse_relay_command_line(args, command, config, request, error)) {
        relay_log(error);
        std::fputs(relay_usage().c_str(), stderr);
        return kExitUsage;
    }
    switch (command) {
    case RelayCommand::help:
        std::fputs(relay_usage().c_str(), stdout);
        return 0;
    case RelayCommand::mint:
        return mint(request);
    case RelayCommand::serve:
        break;
    }
    return serve(config);
}
