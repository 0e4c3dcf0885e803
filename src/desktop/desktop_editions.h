#pragma once

#include <string>
#include <vector>

#include "desktop/desktop_types.h"
#include "platform/pipe_names.h"

namespace zeq::desktop {

// One edition of the desktop client. Names are given without any platform
// suffix; `executable_name` adds ".exe" on Windows.
struct DesktopEdition {
    const char* environment;                     // "prod", "preview" or "dev"
    const char* executable_base;                 // "Kestrova"
    const char* install_folder;                  // "Kestrova"
    const char* default_pipe_name;               // "zeq-desktop-sdk" (without the \\.\pipe\ prefix)
    std::vector<const char*> install_path_keys;  // HKCU keys with an "InstallPath" value, in order
};

using platform::kPipePrefix;
inline constexpr const char* kPipeEndpointVariable = "VANTREL_DESKTOP_PIPE_ENDPOINT";
inline constexpr const char* kDesktopPathVariable = "VANTREL_DESKTOP_PATH";

// "dev" and "preview" (exact, case-sensitive) pick their editions; anything else is "prod".
const DesktopEdition& desktop_edition_for(const std::string& environment);
bool is_dev_environment(const DesktopSessionOptions& options);

// The desktop pipe: the "dev" override, else the variable's value when not
// empty, else the edition's default pipe with the \\.\pipe\ prefix.
std::string select_pipe_endpoint(const DesktopSessionOptions& options, const std::string& pipe_endpoint_variable);

enum class PathStyle {
    windows,  // separators \ and /, appends with \, "C:\" is a root
    posix,    // separator /, appends with /
};

std::string executable_name(const DesktopEdition& edition, PathStyle style);

// The add-candidate rule: an empty path is dropped; a path whose last
// component is the executable itself (Windows: extension ".exe", any case,
// ignoring anything after a colon; POSIX: the executable's name, any case) is
// taken as it is; any other path is a folder and gets the executable name
// appended. On POSIX a path named like the executable may also be the install
// folder of the same name, so it adds both readings, the path itself first.
void add_desktop_candidate(std::vector<std::string>& candidates, const std::string& path, const std::string& executable,
                           PathStyle style);

// True when the last component of `path` equals `executable`, both lower-cased.
bool executable_name_matches(const std::string& path, const std::string& executable, PathStyle style);

// Everything before the last component, without trailing separators but
// keeping a root's ("C:\Games\K.exe" -> "C:\Games", "C:\K.exe" -> "C:\",
// "/K" -> "/").
std::string parent_folder(const std::string& path, PathStyle style);

}  // namespace zeq::desktop
