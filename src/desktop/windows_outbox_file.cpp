/*
 * Reads and replaces the achievement outbox file on Windows, and tells whether a path is absolute.
 * Reading treats a missing file or folder as success with `exists` false and gathers the file in
 * 64 KiB reads. Replacing first creates missing parent folders, writes the bytes to `path` +
 * ".tmp", flushes it and moves it over `path`; once the temporary exists, any failure deletes it.
 * Every failure goes through `fail`, which gives an ACHIEVEMENT_OUTBOX_UNAVAILABLE runtime error
 * naming the path and the system's text for the code.
 */
#include <windows.h>

#include <algorithm>

#include "desktop/outbox_file.h"
#include "desktop/windows_text.h"

namespace zeq::desktop {
namespace {

constexpr const char* kOutboxUnavailable = "ACHIEVEMENT_OUTBOX_UNAVAILABLE";

// Always returns false, so callers can `return fail(...)`. The system text follows a colon only
// when the system has text for the code; otherwise the message is just `what` and `path`.
bool fail(SdkError& error, const std::string& what, const std::string& path, DWORD code) {
    std::string text = what + " " + path;
    const std::string system = windows_system_message(code);
    if (!system.empty()) {
        text += ": " + system;
    }
    error = make_sdk_error(kOutboxUnavailable, text, error_categories::kRuntime);
    return false;
}

// Everything before the last / or \. For example, "C:\a\b.json" gives "C:\a", "C:\a" gives "C:",
// and "b.json" gives "".
std::string parent_of(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Ends the recursion in make_folders. Any folder starting with two slashes or two backslashes
// counts as a root, so folders on a network share are never created, only assumed.
bool is_root(const std::string& folder) {
    // "C:", "" (a path that began with a separator) or the "\\server\share" part.
    return folder.empty() || (folder.size() == 2 && folder[1] == ':') || folder.rfind("\\\\", 0) == 0 ||
           folder.rfind("//", 0) == 0;
}

// Creates missing ancestors first, by recursion, and stops at a root or at the first folder that
// exists. An existing file in the way fails with ERROR_DIRECTORY. ERROR_ALREADY_EXISTS from
// CreateDirectoryW is accepted, so a folder made by someone else in between is no error.
bool make_folders(const std::string& folder, SdkError& error) {
    if (is_root(folder)) {
        return true;
    }
    const std::wstring wide = utf8_to_wide(folder);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return true;
        }
        return fail(error, "Not a folder:", folder, ERROR_DIRECTORY);
    }
    if (!make_folders(parent_of(folder), error)) {
        return false;
    }
    if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail(error, "Could not create the folder", folder, GetLastError());
    }
    return true;
}

// Closes the handle on every return path. INVALID_HANDLE_VALUE, which CreateFileW gives on
// failure, marks "no handle"; close() lets the temporary be closed before it is deleted or moved.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() {
        if (ok()) {
            CloseHandle(handle_);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    void close() {
        if (ok()) {
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }

private:
    HANDLE handle_;
};

}  // namespace

bool read_outbox_file(const std::string& path, std::vector<uint8_t>& bytes, bool& exists, SdkError& error) {
    bytes.clear();
    exists = false;
    const std::wstring wide = utf8_to_wide(path);
    FileHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok()) {
        const DWORD code = GetLastError();
        // A missing file or a missing folder both mean there is no outbox yet: success, with
        // `exists` false and `bytes` empty.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return true;
        }
        return fail(error, "Could not open the achievement outbox", path, code);
    }
    // Set as soon as the file opens, so it stays true even if a read below fails.
    exists = true;
    uint8_t buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            return fail(error, "Could not read the achievement outbox", path, GetLastError());
        }
        if (got == 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return true;
}

bool replace_outbox_file(const std::string& path, const std::vector<uint8_t>& bytes, SdkError& error) {
    if (!make_folders(parent_of(path), error)) {
        return false;
    }
    const std::string temporary = path + ".tmp";
    const std::wstring wide_temporary = utf8_to_wide(temporary);
    // Share mode 0 keeps other handles off the temporary while it is written, and CREATE_ALWAYS
    // truncates a leftover ".tmp".
    FileHandle file(
        CreateFileW(wide_temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok()) {
        return fail(error, "Could not create", temporary, GetLastError());
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // At most 1 MiB per call, so the count fits a DWORD: 2.5 MiB goes as 1 MiB, 1 MiB and 0.5
        // MiB. A write of 0 bytes counts as failure so the loop cannot spin.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            // The code is read before close and delete, which can overwrite the last error.
            const DWORD code = GetLastError();
            file.close();
            DeleteFileW(wide_temporary.c_str());
            return fail(error, "Could not write", temporary, code);
        }
        done += written;
    }
    // Flushed so the data is on disk before the move makes it visible under `path`.
    if (!FlushFileBuffers(file.get())) {
        const DWORD code = GetLastError();
        file.close();
        DeleteFileW(wide_temporary.c_str());
        return fail(error, "Could not write", temporary, code);
    }
    // Closed before the move, because the handle was opened without sharing.
    file.close();
    const std::wstring wide_path = utf8_to_wide(path);
    if (!MoveFileExW(wide_temporary.c_str(), wide_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        DeleteFileW(wide_temporary.c_str());
        return fail(error, "Could not replace", path, code);
    }
    return true;
}

// A drive letter, colon and separator ("c:/x" yes, "C:x" no), or two leading separators followed
// by at least one more character ("\\s" yes, "\x" no).
bool is_absolute_file_path(const std::string& path) {
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && (path[2] == '\\' || path[2] == '/')) {
        return true;
    }
    return path.size() >= 3 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

}  // namespace zeq::desktop
