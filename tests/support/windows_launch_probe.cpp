// Started by the desktop launch test in place of the desktop client. It
// writes, beside its own executable, what the test needs to check: its
// process id, how many command-line arguments it got and its working folder.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return std::string();
    }
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], bytes, nullptr, nullptr);
    return out;
}

}  // namespace

int main() {
    wchar_t module[MAX_PATH] = {};
    const DWORD module_length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring folder(module, module_length);
    folder.resize(folder.find_last_of(L'\\') + 1);

    wchar_t cwd[MAX_PATH] = {};
    const DWORD cwd_length = GetCurrentDirectoryW(MAX_PATH, cwd);
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    LocalFree(argv);

    const std::string report = "pid=" + std::to_string(GetCurrentProcessId()) + "\nargs=" + std::to_string(argc - 1) +
                               "\ncwd=" + utf8(std::wstring(cwd, cwd_length)) + "\n";
    // Written under another name and renamed, so the test never sees half a report.
    const std::wstring partial = folder + L"launch-report.partial";
    const HANDLE file =
        CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 1;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok || !MoveFileExW(partial.c_str(), (folder + L"launch-report.txt").c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return 1;
    }
    return 0;
}
