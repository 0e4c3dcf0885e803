#include "adapter/outbox_path.h"

#include "desktop/outbox_file.h"

namespace zeq::adapter {
namespace {

constexpr const char* kUserPrefix = "user://";

bool refuse(desktop::SdkError& error, const std::string& why) {
    error = desktop::make_sdk_error("INVALID_INPUT", "Achievement outbox path " + why,
                                    desktop::error_categories::kValidation);
    return false;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// No ".." part, and the last part (the file name) is not empty.
bool parts_are_plain(const std::string& path) {
    size_t start = 0;
    // Runs one past the end so the last part is checked too. Only a part of exactly two dots is
    // refused, so "..a" passes.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_separator(path[i])) {
            if (path.compare(start, i - start, "..") == 0 && i - start == 2) {
                return false;
            }
            start = i + 1;
        }
    }
    // "saves/" fails here because its file name is empty.
    return !path.empty() && !is_separator(path.back());
}

}  // namespace

bool resolve_outbox_path(const std::string& game_path, const std::string& user_data_dir, std::string& resolved,
                         desktop::SdkError& error) {
    const std::string path = game_path.empty() ? std::string(kDefaultOutboxPath) : game_path;
    if (path.find('\0') != std::string::npos) {
        return refuse(error, "must not contain NUL bytes");
    }
    if (path.compare(0, 7, kUserPrefix) == 0) {
        const std::string rest = path.substr(7);
        if (rest.empty() || is_separator(rest.front()) || !parts_are_plain(rest)) {
            return refuse(error, "must name a file inside user:// without \"..\" parts: " + path);
        }
        if (user_data_dir.empty()) {
            return refuse(error, "cannot be placed: the engine reports no user data folder");
        }
        // A slash is added only when the folder lacks a trailing separator, so "/data" and
        // "a.json" give "/data/a.json".
        resolved = user_data_dir + (is_separator(user_data_dir.back()) ? "" : "/") + rest;
        return true;
    }
    if (!desktop::is_absolute_file_path(path)) {
        return refuse(error, "must be a user:// path or a full path: " + path);
    }
    if (!parts_are_plain(path)) {
        return refuse(error, "must name a file without \"..\" parts: " + path);
    }
    resolved = path;
    return true;
}

}  // namespace zeq::adapter
