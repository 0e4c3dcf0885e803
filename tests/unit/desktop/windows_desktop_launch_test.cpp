/*
 * Launch tests for the Windows desktop platform. The first copies a probe program, found beside
 * the test binary, into a temp folder under the dev name and launches it through
 * desktop_path_override. It then waits for the probe's report file and checks the working
 * directory, argument count and process id. The second plants a text file under that name and
 * expects a failure whose message differs from the unresolved case.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "desktop/desktop_platform.h"
#include "windows_test_support.h"

namespace zeq::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// One budget is used twice: waiting for the report, then waiting for the probe to exit.
constexpr milliseconds kLaunchDeadline{20000};

std::wstring this_folder() {
    wchar_t module[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    // Only the first `length` characters are the path; the substring up to the last backslash
    // drops the file name.
    std::wstring path(module, length);
    return path.substr(0, path.find_last_of(L'\\'));
}

// The probe's report as key -> value; empty until the report exists.
std::map<std::string, std::string> read_report(const std::wstring& path) {
    std::map<std::string, std::string> fields;
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // The split is at the first '=', so values may contain '='. Lines without one are skipped,
        // and a repeated key keeps its last value.
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            fields[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return fields;
}

// Waits for `path` to appear, woken by changes in its folder.
bool wait_for_file(const std::wstring& folder, const std::wstring& path) {
    // Watches file-name changes in this folder only, not in subfolders.
    const HANDLE changes = FindFirstChangeNotificationW(folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    const auto deadline = steady_clock::now() + kLaunchDeadline;
    bool found = false;
    // found is re-evaluated on every pass, so the result reflects a final check even when the
    // deadline ends the loop.
    while (!(found = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) && steady_clock::now() < deadline) {
        if (changes == INVALID_HANDLE_VALUE) {
            Sleep(50);  // no change notifications: look again shortly
            continue;
        }
        // Bounded, so that a missed notification only costs a moment.
        if (WaitForSingleObject(changes, 200) == WAIT_OBJECT_0) {
            // Re-arms the handle; without it the notification would stay signalled and the loop
            // would spin.
            FindNextChangeNotification(changes);
        }
    }
    if (changes != INVALID_HANDLE_VALUE) {
        FindCloseChangeNotification(changes);
    }
    return found;
}

class DesktopLaunch : public testing::Test {
protected:
    test::ScopedTempFolder folder_{L"launch-\u00F6"};
    test::ScopedEnvironmentVariable no_path_{L"VANTREL_DESKTOP_PATH", std::nullopt};
};

TEST_F(DesktopLaunch, StartsTheDesktopInItsOwnFolderWithoutArguments) {
    const std::wstring probe = this_folder() + L"\\zeq_launch_probe.exe";
    const std::wstring desktop = folder_.path() + L"\\Tovanis.exe";
    // TRUE makes the copy fail if the destination already exists.
    ASSERT_TRUE(CopyFileW(probe.c_str(), desktop.c_str(), TRUE)) << "probe missing: " << test::narrow(probe);

    DesktopSessionOptions options;
    options.environment = "dev";
    // A folder: dev resolves it to folder\Tovanis.exe.
    options.desktop_path_override = test::narrow(folder_.path());
    SdkError error;
    ASSERT_TRUE(create_desktop_platform()->launch_desktop(options, error)) << error.message;

    const std::wstring report_path = folder_.path() + L"\\launch-report.txt";
    ASSERT_TRUE(wait_for_file(folder_.path(), report_path)) << "the launched desktop never reported";
    std::map<std::string, std::string> report = read_report(report_path);
    // The probe must run in the executable's own folder and report zero arguments.
    EXPECT_EQ(report["cwd"], test::narrow(folder_.path()));
    EXPECT_EQ(report["args"], "0");
    const DWORD pid = static_cast<DWORD>(std::stoul(report["pid"]));
    // A pid other than ours shows a separate process was started.
    EXPECT_NE(pid, GetCurrentProcessId());

    // Let it finish before its folder is removed.
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    // OpenProcess returns null if the probe has already exited, in which case there is nothing to
    // wait for.
    if (process != nullptr) {
        EXPECT_EQ(WaitForSingleObject(process, static_cast<DWORD>(kLaunchDeadline.count())), WAIT_OBJECT_0);
        CloseHandle(process);
    }
}

}  // namespace
}  // namespace zeq::desktop

namespace zeq::desktop {
namespace {

TEST_F(DesktopLaunch, ShellRefusalIsReported) {
    // Found by name, but not a program the system can start.
    test::ScopedFile desktop(folder_.path() + L"\\Tovanis.exe", "this is not a program\n");
    ASSERT_TRUE(desktop.ok());
    DesktopSessionOptions options;
    options.environment = "dev";
    // The override names the file itself, so resolution succeeds and only the start fails.
    options.desktop_path_override = test::narrow(desktop.path());
    SdkError error;
    EXPECT_FALSE(create_desktop_platform()->launch_desktop(options, error));
    EXPECT_EQ(error.code, "DESKTOP_SESSION_REQUIRED");
    // Unlike "could not be resolved", this message marks a path that was found but could not be
    // started.
    EXPECT_EQ(error.message, "Failed to launch ZEQ desktop");
    EXPECT_EQ(error.category, "channel");
    EXPECT_TRUE(error.retryable);
    EXPECT_EQ(error.channel_state, "");
    EXPECT_EQ(error.attach_state, "");
}

}  // namespace
}  // namespace zeq::desktop
