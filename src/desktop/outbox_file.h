#pragma once

// The outbox file on disk: read whole, replaced whole. One implementation per
// platform (posix_outbox_file.cpp, windows_outbox_file.cpp).

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/sdk_error.h"

namespace zeq::desktop {

// Reads the whole file. A file that does not exist reads as `exists` false
// and succeeds.
bool read_outbox_file(const std::string& path, std::vector<uint8_t>& bytes, bool& exists, SdkError& error);

// Replaces the file so that a crash or power loss at any moment leaves either
// the old or the new content: writes "<path>.tmp", flushes it to the disk,
// renames it over `path` and (where the system needs it) flushes the folder.
// Creates the missing folders of `path` first.
bool replace_outbox_file(const std::string& path, const std::vector<uint8_t>& bytes, SdkError& error);

// True for a full path on this system ("/..." on POSIX; "C:\...", "C:/..."
// or "\\server\..." on Windows).
bool is_absolute_file_path(const std::string& path);

}  // namespace zeq::desktop
