/*
 * Provides the POSIX desktop platform: socket transports, the pipe endpoint chosen from the
 * options and an environment variable, the process id, and discovery and launch of the desktop
 * client. find_desktop_executable collects candidate paths in priority order and returns the first
 * regular file carrying the edition's executable name. launch_desktop makes that path absolute and
 * hands it to spawn_detached, with its parent folder as the working folder.
 */
#include "desktop/posix_desktop_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "desktop/desktop_editions.h"
#include "desktop/posix_detached_spawn.h"
#include "desktop/posix_socket_transport.h"

namespace zeq::desktop {
namespace {

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string join_path(std::string folder, const std::string& name) {
    // Adds a separator only when one is missing: ("/a", "b") and ("/a/", "b") both give "/a/b",
    // and an empty folder returns the name unchanged.
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder + name;
}

// ${XDG_DATA_HOME:-$HOME/.local/share}; empty when neither is known.
std::string user_data_folder() {
    std::string folder = environment_value("XDG_DATA_HOME");
    if (!folder.empty()) {
        return folder;
    }
    const std::string home = environment_value("HOME");
    // Used only when XDG_DATA_HOME is unset or empty; a HOME of "/home/u" gives
    // "/home/u/.local/share".
    return home.empty() ? std::string() : join_path(home, ".local/share");
}

// The folder changes before the program starts, so a relative path is
// anchored at the current folder first.
std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    std::vector<char> buffer(4096);
    // getcwd fails with ERANGE when the buffer is too short, so the buffer doubles (4096, 8192,
    // ...) until the path fits.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return path;  // spawning fails later and reports the launch error
        }
        buffer.resize(buffer.size() * 2);
    }
    return join_path(buffer.data(), path);
}

bool is_regular_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string find_desktop_executable(const DesktopSessionOptions& options) {
    const DesktopEdition& edition = desktop_edition_for(options.environment);
    const std::string executable = executable_name(edition, PathStyle::posix);

    std::vector<std::string> candidates;
    // The overrides are considered only in the dev environment, and they come ahead of the
    // installed location.
    if (is_dev_environment(options)) {
        add_desktop_candidate(candidates, options.desktop_path_override, executable, PathStyle::posix);
        add_desktop_candidate(candidates, environment_value(kDesktopPathVariable), executable, PathStyle::posix);
    }
    const std::string data_folder = user_data_folder();
    if (!data_folder.empty()) {
        add_desktop_candidate(candidates, join_path(join_path(data_folder, edition.install_folder), executable),
                              executable, PathStyle::posix);
    }

    for (const std::string& candidate : candidates) {
        // Candidates are tried in insertion order; stat follows links, so a link to a regular file
        // qualifies.
        if (is_regular_file(candidate) && executable_name_matches(candidate, executable, PathStyle::posix)) {
            return candidate;
        }
    }
    return std::string();
}

std::unique_ptr<DesktopTransport> PosixDesktopPlatform::create_transport() {
    return std::make_unique<PosixSocketTransport>();
}

std::string PosixDesktopPlatform::pipe_endpoint(const DesktopSessionOptions& options) {
    return select_pipe_endpoint(options, environment_value(kPipeEndpointVariable));
}

uint32_t PosixDesktopPlatform::current_process_id() { return static_cast<uint32_t>(::getpid()); }

bool PosixDesktopPlatform::launch_desktop(const DesktopSessionOptions& options, SdkError& error) {
    const std::string found = find_desktop_executable(options);
    // An empty result means no candidate qualified, so no launch is attempted.
    if (found.empty()) {
        error = make_channel_error("Desktop launch command could not be resolved");
        return false;
    }
    const std::string executable = absolute_path(found);
    if (!spawn_detached(executable, parent_folder(executable, PathStyle::posix))) {
        error = make_channel_error("Failed to launch ZEQ desktop");
        return false;
    }
    return true;
}

std::unique_ptr<DesktopPlatform> create_desktop_platform() { return std::make_unique<PosixDesktopPlatform>(); }

}  // namespace zeq::desktop
