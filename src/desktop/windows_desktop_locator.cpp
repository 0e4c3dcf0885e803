#include "desktop/windows_desktop_locator.h"

#include <windows.h>
#include <shlobj.h>

#include "desktop/desktop_editions.h"
#include "desktop/windows_registry.h"
#include "desktop/windows_text.h"

namespace zeq::desktop {
namespace {

constexpr const wchar_t* kAppPathsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
constexpr PathStyle kStyle = PathStyle::windows;

// <local application data>\Programs\<install folder>, or empty when the
// shell does not know the folder.
std::string local_programs_folder(const DesktopEdition& edition) {
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)) ||
        folder[0] == L'\0') {
        return std::string();
    }
    std::string path = wide_to_utf8(folder);
    if (path.empty()) {
        return path;
    }
    if (path.back() != '\\' && path.back() != '/') {
        path += '\\';
    }
    return path + "Programs\\" + edition.install_folder;
}

// An existing regular file, links followed. Any error while asking counts
// as "not there".
bool is_existing_file(const std::string& path) {
    const std::wstring wide = utf8_to_wide(path);
    if (wide.empty()) {
        return false;
    }
    // No access rights are needed to look at the file's attributes; backup
    // semantics lets a folder open too, so that it can be told apart.
    const HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(file);
    return regular;
}

}  // namespace

std::vector<std::string> desktop_executable_candidates(const DesktopSessionOptions& options) {
    const DesktopEdition& edition = desktop_edition_for(options.environment);
    const std::string executable = executable_name(edition, kStyle);
    const std::wstring executable_wide = utf8_to_wide(executable);

    std::vector<std::string> candidates;
    const auto add = [&](const std::string& path) { add_desktop_candidate(candidates, path, executable, kStyle); };
    const auto add_wide = [&](const std::wstring& path) { add(wide_to_utf8(path)); };

    if (is_dev_environment(options)) {
        // Only text that is valid UTF-8 can name a file.
        add(utf8_to_wide(options.desktop_path_override).empty() ? std::string() : options.desktop_path_override);
        add_wide(read_environment_variable(utf8_to_wide(kDesktopPathVariable).c_str()));
    }
    const std::wstring app_paths = kAppPathsKey + executable_wide;
    add_wide(read_registry_string(HKEY_LOCAL_MACHINE, app_paths.c_str(), nullptr));
    add_wide(read_registry_string(HKEY_CURRENT_USER, app_paths.c_str(), nullptr));
    for (const char* key : edition.install_path_keys) {
        add_wide(read_registry_string(HKEY_CURRENT_USER, utf8_to_wide(key).c_str(), L"InstallPath"));
    }
    add(local_programs_folder(edition));
    return candidates;
}

std::string locate_desktop_executable(const DesktopSessionOptions& options) {
    const std::string executable = executable_name(desktop_edition_for(options.environment), kStyle);
    for (const std::string& candidate : desktop_executable_candidates(options)) {
        if (executable_name_matches(candidate, executable, kStyle) && is_existing_file(candidate)) {
            return candidate;
        }
    }
    return std::string();
}

}  // namespace zeq::desktop
