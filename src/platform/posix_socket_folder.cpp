/*
 * Checks a Unix socket path before a server binds it. The folder must be a directory owned by the
 * effective user with no group or other write bit. Any entry already at the path must be this
 * user's socket that no process accepts on. Only then is that stale socket unlinked; every refusal
 * fills error and touches nothing.
 */
#include "platform/socket_folder.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zeq::platform {
namespace {

std::string describe_errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// True when something accepts connections at `path`.
bool is_served(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // prepare_socket_path has already checked the length against sun_path, so the path and its
    // terminator fit.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Connect succeeds only while some process listens; a refused connect marks the socket as
    // stale.
    const bool served = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return served;
}

}  // namespace

std::string socket_folder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // For example "/run/a.sock" gives "/run", "/a.sock" gives "/" and "a.sock" gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool prepare_socket_path(const std::string& path, bool& removed_stale, std::string& error) {
    removed_stale = false;
    if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error = "socket path \"" + path + "\" is empty or too long";
        return false;
    }
    const std::string folder = socket_folder(path);
    struct stat folder_info {};
    if (stat(folder.c_str(), &folder_info) != 0) {
        error = describe_errno("cannot use folder " + folder);
        return false;
    }
    if (!S_ISDIR(folder_info.st_mode)) {
        error = folder + " is not a folder";
        return false;
    }
    if (folder_info.st_uid != geteuid()) {
        error = "refusing to serve in " + folder + ": it belongs to another user";
        return false;
    }
    if ((folder_info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "refusing to serve in " + folder +
                ": other users can write to it (use a private folder, e.g. set XDG_RUNTIME_DIR)";
        return false;
    }

    struct stat entry {};
    // lstat, not stat, so a symbolic link at the path is judged as itself and refused as not a
    // socket instead of being followed.
    if (lstat(path.c_str(), &entry) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = describe_errno("cannot inspect " + path);
        return false;
    }
    if (entry.st_uid != geteuid()) {
        error = "refusing to replace " + path + ": it belongs to another user";
        return false;
    }
    if (!S_ISSOCK(entry.st_mode)) {
        error = "refusing to replace " + path + ": it is not a socket";
        return false;
    }
    if (is_served(path)) {
        error = path + " is already being served by another process";
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        error = describe_errno("cannot remove the stale socket " + path);
        return false;
    }
    removed_stale = true;
    return true;
}

}  // namespace zeq::platform
