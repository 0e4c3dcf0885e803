/*
 * Chooses the desktop edition by environment name and derives its pipe endpoint and candidate
 * executable paths using string rules for Windows or POSIX paths, without touching the filesystem.
 * Three fixed edition tables back the lookup. Small helpers split off the last component, find its
 * extension and compare names without regard to ASCII case, and the public functions combine them.
 */
#include "desktop/desktop_editions.h"

#include <cctype>

namespace zeq::desktop {
namespace {

const DesktopEdition kProd{
    "prod", "Kestrova", "Kestrova", "zeq-desktop-sdk", {"Software\\Kestrova", "Software\\Vantrel\\Desktop"}};
const DesktopEdition kPreview{"preview",
                              "KestrovaPreview",
                              "KestrovaPreview",
                              "zeq-desktop-sdk-preview",
                              {"Software\\Kestrova Preview", "Software\\KestrovaPreview"}};
const DesktopEdition kDev{"dev", "Tovanis", "Tovanis", "tovanis-desktop-sdk", {"Software\\Tovanis"}};

// On Windows both slash kinds separate components; on POSIX a backslash is an ordinary character.
bool is_separator(char ch, PathStyle style) { return ch == '/' || (style == PathStyle::windows && ch == '\\'); }

char preferred_separator(PathStyle style) { return style == PathStyle::windows ? '\\' : '/'; }

// Each byte is passed to std::tolower as unsigned char, so bytes above 127 stay valid arguments.
std::string lower_ascii(std::string text) {
    for (char& ch : text) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return text;
}

// Scans back to the last separator: "C:\Games\K.exe" gives "K.exe", a path with no separator gives
// itself, and a trailing separator gives "".
std::string last_component(const std::string& path, PathStyle style) {
    size_t at = path.size();
    while (at > 0 && !is_separator(path[at - 1], style)) {
        --at;
    }
    return path.substr(at);
}

// The extension of a path component: from its last dot; none for a component
// made only of dots; on Windows anything after a colon (a stream name) is ignored.
std::string extension_of(std::string component, PathStyle style) {
    if (style == PathStyle::windows) {
        size_t colon = component.find(':');
        if (colon != std::string::npos) {
            component.resize(colon);
        }
    }
    if (component.find_first_not_of('.') == std::string::npos) {
        return std::string();
    }
    // Only the last dot counts: "setup.tar.exe" gives ".exe".
    size_t dot = component.rfind('.');
    return dot == std::string::npos ? std::string() : component.substr(dot);
}

}  // namespace

// Unknown or empty environment names, and any other casing of "dev" or "preview", fall back to
// prod.
const DesktopEdition& desktop_edition_for(const std::string& environment) {
    if (environment == "dev") {
        return kDev;
    }
    if (environment == "preview") {
        return kPreview;
    }
    return kProd;
}

bool is_dev_environment(const DesktopSessionOptions& options) { return options.environment == "dev"; }

// The override is ignored outside "dev", so a prod session uses the variable or the default pipe
// even when an override is set.
std::string select_pipe_endpoint(const DesktopSessionOptions& options, const std::string& pipe_endpoint_variable) {
    if (is_dev_environment(options) && !options.pipe_endpoint_override.empty()) {
        return options.pipe_endpoint_override;
    }
    if (!pipe_endpoint_variable.empty()) {
        return pipe_endpoint_variable;
    }
    return std::string(kPipePrefix) + desktop_edition_for(options.environment).default_pipe_name;
}

std::string executable_name(const DesktopEdition& edition, PathStyle style) {
    std::string name = edition.executable_base;
    if (style == PathStyle::windows) {
        name += ".exe";
    }
    return name;
}

// On Windows any ".exe" name is kept as it is, not only the edition's own; "C:\Games\Kestrova"
// becomes "C:\Games\Kestrova\Kestrova.exe". On POSIX "/opt/Tovanis/Tovanis" adds itself, then
// "/opt/Tovanis/Tovanis/Tovanis".
void add_desktop_candidate(std::vector<std::string>& candidates, const std::string& path, const std::string& executable,
                           PathStyle style) {
    if (path.empty()) {
        return;
    }
    const std::string component = last_component(path, style);
    bool names_file;
    if (style == PathStyle::windows) {
        names_file = lower_ascii(extension_of(component, style)) == ".exe";
    } else {
        names_file = lower_ascii(component) == lower_ascii(executable);
    }
    if (names_file) {
        candidates.push_back(path);
        if (style == PathStyle::windows) {
            return;
        }
        // On POSIX the install folder and the executable share a name
        // (.../Tovanis/Tovanis), so the path may just as well be the folder:
        // its executable is tried right after it.
    }
    std::string joined = path;
    // The path is non-empty here, so back() is valid; a trailing separator is reused, so "/opt/"
    // becomes "/opt/Tovanis" rather than "/opt//Tovanis".
    if (!is_separator(joined.back(), style)) {
        joined += preferred_separator(style);
    }
    joined += executable;
    candidates.push_back(joined);
}

bool executable_name_matches(const std::string& path, const std::string& executable, PathStyle style) {
    return lower_ascii(last_component(path, style)) == lower_ascii(executable);
}

// A trailing separator leaves an empty last component, so "C:\Games\" yields "C:\Games", the
// folder itself; a path with no separator yields "".
std::string parent_folder(const std::string& path, PathStyle style) {
    size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1], style)) {
        --end;  // drop the last component
    }
    size_t root = 0;  // length of the root that keeps its separator
    // A drive root is only kept when a separator follows the colon: "C:K.exe" has no root and
    // yields "".
    if (style == PathStyle::windows && path.size() >= 3 && path[1] == ':' && is_separator(path[2], style)) {
        root = 3;
    } else if (!path.empty() && is_separator(path[0], style)) {
        root = 1;
    }
    while (end > root && is_separator(path[end - 1], style)) {
        --end;
    }
    return path.substr(0, end);
}

}  // namespace zeq::desktop
