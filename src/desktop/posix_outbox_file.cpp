/*
 * Implements the outbox file on POSIX with plain system calls. read_outbox_file reads the whole
 * file in 64 KiB chunks and treats a missing file as success. replace_outbox_file creates the
 * parent folders, writes and fsyncs a ".tmp" sibling, renames it over the target and then fsyncs
 * the folder. Every failure goes through fail, which builds an ACHIEVEMENT_OUTBOX_UNAVAILABLE
 * runtime error carrying the system's text for the error code.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "desktop/outbox_file.h"

namespace zeq::desktop {
namespace {

constexpr const char* kOutboxUnavailable = "ACHIEVEMENT_OUTBOX_UNAVAILABLE";

bool fail(SdkError& error, const std::string& what, const std::string& path, int code) {
    error =
        make_sdk_error(kOutboxUnavailable, what + " " + path + ": " + std::strerror(code), error_categories::kRuntime);
    return false;
}

std::string parent_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // A path directly under the root gets "/": "/outbox" gives "/", while "/a/b/f" gives "/a/b".
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Recurses upward until it finds an existing folder, then creates the missing ones top-down with
// mode 0700. EEXIST is accepted, so a folder created meanwhile by someone else is not an error.
bool make_folders(const std::string& folder, SdkError& error) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return true;
        }
        return fail(error, "Not a folder:", folder, ENOTDIR);
    }
    if (folder != "/" && !make_folders(parent_of(folder), error)) {
        return false;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(error, "Could not create the folder", folder, errno);
    }
    return true;
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A write interrupted by a signal is retried, and a short write advances done and loops
        // for the rest.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool read_outbox_file(const std::string& path, std::vector<uint8_t>& bytes, bool& exists, SdkError& error) {
    bytes.clear();
    exists = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;
        }
        return fail(error, "Could not open the achievement outbox", path, errno);
    }
    exists = true;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            const int code = errno;
            ::close(fd);
            return fail(error, "Could not read the achievement outbox", path, code);
        }
        if (n == 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return true;
}

bool replace_outbox_file(const std::string& path, const std::vector<uint8_t>& bytes, SdkError& error) {
    const std::string folder = parent_of(path);
    if (!make_folders(folder, error)) {
        return false;
    }
    // The temporary file sits in the same folder as the target, so the rename replaces the target
    // in one step.
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(error, "Could not create", temporary, errno);
    }
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(error, "Could not write", temporary, code);
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return fail(error, "Could not replace", path, code);
    }
    // The rename itself is durable only once the folder is on the disk.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or flushed does not fail the call, because the new content is
    // already in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool is_absolute_file_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace zeq::desktop
