/*
 * Tests for Windows desktop discovery. Each test plants executables in a temporary folder and
 * points registry values, environment variables or session options at them. It then checks the
 * ordered list from desktop_executable_candidates and the single path locate_desktop_executable
 * picks. The fixture first proves that no edition is found, so every later result comes from what
 * the test created. Scoped helpers undo their file, value or variable when destroyed, so resetting
 * one mid-test removes that source and exposes the next.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_platform.h"
#include "desktop/windows_desktop_locator.h"
#include "windows_test_registry.h"
#include "windows_test_support.h"

namespace zeq::desktop {
namespace {

using test::narrow;
using test::ScopedFile;
using test::ScopedRegistryValue;

// Tests append an executable name to this prefix and set the key's default value, which is the
// nullptr value name.
const std::wstring kAppPaths = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// Only the environment is set; every other option keeps its default, so no override is active
// unless a test assigns one.
DesktopSessionOptions options_for(const char* environment) {
    DesktopSessionOptions options;
    options.environment = environment;
    return options;
}

// Returns an empty string if the shell call fails; SetUp rejects that, because the last candidate
// of every edition is built under this folder.
std::wstring local_app_data() {
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
        return std::wstring();
    }
    return folder;
}

// Every test starts from a machine with no desktop client anywhere and with
// neither variable set, in a temporary folder whose name is not ASCII, so
// that every UTF-8/UTF-16 crossing is exercised.
class DesktopDiscovery : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.exists());
        ASSERT_FALSE(local_app_data().empty());
        for (const char* environment : {"prod", "preview", "dev"}) {
            // An empty result means no candidate exists, so a real install on the machine, which
            // would shadow the planted files, fails the fixture before any test runs.
            ASSERT_EQ(locate_desktop_executable(options_for(environment)), "")
                << "a " << environment << " desktop is installed in this test prefix";
        }
    }

    // Builds absolute paths inside the non-ASCII temp folder, so every planted path crosses the
    // UTF-16 to UTF-8 conversion.
    std::wstring at(const std::wstring& relative) const { return root_.path() + L"\\" + relative; }

    std::unique_ptr<ScopedFile> file(const std::wstring& relative) {
        auto created = std::make_unique<ScopedFile>(at(relative));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in void functions; a
        // failed creation is still reported.
        EXPECT_TRUE(created->ok()) << narrow(created->path());
        return created;
    }

    test::ScopedTempFolder root_{L"discovery-\u00F6"};
    // nullopt keeps the variable unset for the whole test.
    test::ScopedEnvironmentVariable no_path_{L"VANTREL_DESKTOP_PATH", std::nullopt};
    test::ScopedEnvironmentVariable no_pipe_{L"VANTREL_DESKTOP_PIPE_ENDPOINT", std::nullopt};
};

TEST_F(DesktopDiscovery, CandidateOrderDecidesWhichInstallWins) {
    const auto hklm_exe = file(L"hklm\\Kestrova.exe");
    const auto hkcu_exe = file(L"hkcu\\Kestrova.exe");
    const auto first_install_exe = file(L"install-first\\Kestrova.exe");
    const auto second_install_exe = file(L"install-second\\Kestrova.exe");
    // This file lives in the real local application data folder, outside the temp root, so it is
    // created and checked by hand.
    const std::wstring lad_path = local_app_data() + L"\\Programs\\Kestrova\\Kestrova.exe";
    auto lad_exe = std::make_unique<ScopedFile>(lad_path);
    ASSERT_TRUE(lad_exe->ok());

    // The HKCU App Paths entry and the InstallPath values name folders.
    auto hklm = std::make_unique<ScopedRegistryValue>(HKEY_LOCAL_MACHINE, kAppPaths + L"Kestrova.exe", nullptr, REG_SZ,
                                                      hklm_exe->path());
    // Names the folder, yet the expected candidate below is that folder plus Kestrova.exe.
    auto hkcu = std::make_unique<ScopedRegistryValue>(HKEY_CURRENT_USER, kAppPaths + L"Kestrova.exe", nullptr, REG_SZ,
                                                      at(L"hkcu"));
    auto first_install = std::make_unique<ScopedRegistryValue>(HKEY_CURRENT_USER, L"Software\\Kestrova", L"InstallPath",
                                                               REG_SZ, at(L"install-first"));
    // The trailing separator must not double up: the expected candidate is
    // install-second\Kestrova.exe.
    auto second_install = std::make_unique<ScopedRegistryValue>(HKEY_CURRENT_USER, L"Software\\Vantrel\\Desktop",
                                                                L"InstallPath", REG_SZ, at(L"install-second\\"));
    ASSERT_TRUE(hklm->ok() && hkcu->ok() && first_install->ok() && second_install->ok());

    const DesktopSessionOptions prod = options_for("prod");
    // Prod order: HKLM App Paths, HKCU App Paths, Software\Kestrova, Software\Vantrel\Desktop,
    // then local application data.
    EXPECT_EQ(
        desktop_executable_candidates(prod),
        (std::vector<std::string>{narrow(hklm_exe->path()), narrow(hkcu_exe->path()), narrow(first_install_exe->path()),
                                  narrow(second_install_exe->path()), narrow(lad_path)}));

    EXPECT_EQ(locate_desktop_executable(prod), narrow(hklm_exe->path()));
    // Each reset deletes the current winner, so the next source in candidate order is located;
    // once the last file goes, nothing qualifies.
    hklm.reset();
    EXPECT_EQ(locate_desktop_executable(prod), narrow(hkcu_exe->path()));
    hkcu.reset();
    EXPECT_EQ(locate_desktop_executable(prod), narrow(first_install_exe->path()));
    first_install.reset();
    EXPECT_EQ(locate_desktop_executable(prod), narrow(second_install_exe->path()));
    second_install.reset();
    EXPECT_EQ(locate_desktop_executable(prod), narrow(lad_path));
    lad_exe.reset();
    EXPECT_EQ(locate_desktop_executable(prod), "");

    // The other editions never looked at Kestrova's entries.
    EXPECT_EQ(desktop_executable_candidates(options_for("preview")).back(),
              narrow(local_app_data() + L"\\Programs\\KestrovaPreview\\KestrovaPreview.exe"));
}

TEST_F(DesktopDiscovery, InstallPathForms) {
    const auto exe = file(L"Games\\Kestrova\\Kestrova.exe");
    const auto updater = file(L"Games\\Kestrova\\Updater.exe");
    // The placeholder file forces a directory named Kestrova.exe to exist, so the path exists but
    // is not a file.
    const auto folder_named_like_exe = file(L"Folder\\Kestrova.exe\\placeholder");
    // Set only for the REG_EXPAND_SZ case, which expands it into the Games folder.
    test::ScopedEnvironmentVariable games(L"ZEQ_TEST_GAMES", at(L"Games"));

    struct Case {
        const char* what;
        DWORD type;
        std::wstring value;
        std::wstring candidate;  // what the value turns into; empty: no candidate
        std::wstring located;    // empty: nothing qualifies
    };
    const std::wstring exe_path = exe->path();
    // A value ending in .exe in any case is used as-is; other strings get \Kestrova.exe appended,
    // quotes included. Updater.exe becomes a candidate but is not located although it exists.
    // Empty, multi-string and number values yield no candidate.
    const Case cases[] = {
        {"folder", REG_SZ, at(L"Games\\Kestrova"), exe_path, exe_path},
        {"folder with separator", REG_SZ, at(L"Games\\Kestrova\\"), exe_path, exe_path},
        {"capital extension", REG_SZ, at(L"Games\\Kestrova\\Kestrova.EXE"), at(L"Games\\Kestrova\\Kestrova.EXE"),
         at(L"Games\\Kestrova\\Kestrova.EXE")},
        {"other executable", REG_SZ, updater->path(), updater->path(), L""},
        {"quoted", REG_SZ, L"\"" + exe_path + L"\"", L"\"" + exe_path + L"\"\\Kestrova.exe", L""},
        {"expandable", REG_EXPAND_SZ, L"%ZEQ_TEST_GAMES%\\Kestrova", exe_path, exe_path},
        {"plain string is not expanded", REG_SZ, L"%ZEQ_TEST_GAMES%\\Kestrova",
         L"%ZEQ_TEST_GAMES%\\Kestrova\\Kestrova.exe", L""},
        {"a folder, not a file", REG_SZ, at(L"Folder\\Kestrova.exe"), at(L"Folder\\Kestrova.exe"), L""},
        {"empty", REG_SZ, L"", L"", L""},
        {"multi-string", REG_MULTI_SZ, exe_path, L"", L""},
    };
    const DesktopSessionOptions prod = options_for("prod");
    const std::string lad_candidate = narrow(local_app_data() + L"\\Programs\\Kestrova\\Kestrova.exe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Created and removed each pass, so cases never see each other's value.
        ScopedRegistryValue value(HKEY_CURRENT_USER, L"Software\\Kestrova", L"InstallPath", c.type, c.value);
        ASSERT_TRUE(value.ok());
        std::vector<std::string> expected;
        if (!c.candidate.empty()) {
            expected.push_back(narrow(c.candidate));
        }
        // Only Software\Kestrova is set, so the application-data candidate is always the sole
        // entry after the case's own.
        expected.push_back(lad_candidate);
        EXPECT_EQ(desktop_executable_candidates(prod), expected);
        EXPECT_EQ(locate_desktop_executable(prod), narrow(c.located));
    }
    {
        SCOPED_TRACE("number");
        // A REG_DWORD value of 1 is not a string and adds no candidate.
        ScopedRegistryValue value(HKEY_CURRENT_USER, L"Software\\Kestrova", L"InstallPath", REG_DWORD,
                                  std::vector<BYTE>{1, 0, 0, 0});
        ASSERT_TRUE(value.ok());
        EXPECT_EQ(desktop_executable_candidates(prod), std::vector<std::string>{lad_candidate});
    }
}

// The dev edition looks for Tovanis.exe; the session override comes first, VANTREL_DESKTOP_PATH
// second.
TEST_F(DesktopDiscovery, OnlyDevHonoursTheOverrides) {
    const auto override_exe = file(L"override\\Tovanis.exe");
    const auto variable_exe = file(L"variable\\Tovanis.exe");
    const auto prod_override_exe = file(L"override\\Kestrova.exe");
    const auto prod_variable_exe = file(L"variable\\Kestrova.exe");
    // The variable names the executable itself, while the override below names a folder.
    test::ScopedEnvironmentVariable variable(L"VANTREL_DESKTOP_PATH", variable_exe->path());

    DesktopSessionOptions dev = options_for("dev");
    dev.desktop_path_override = narrow(at(L"override"));
    const std::vector<std::string> dev_candidates = desktop_executable_candidates(dev);
    ASSERT_GE(dev_candidates.size(), 2u);
    EXPECT_EQ(dev_candidates[0], narrow(override_exe->path()));
    EXPECT_EQ(dev_candidates[1], narrow(variable_exe->path()));
    EXPECT_EQ(locate_desktop_executable(dev), narrow(override_exe->path()));

    dev.desktop_path_override = "\xC3(";  // not UTF-8: dropped, the variable is next
    EXPECT_EQ(locate_desktop_executable(dev), narrow(variable_exe->path()));

    // "Dev" shows the edition match is case-sensitive; for these editions both override and
    // variable are ignored.
    for (const char* environment : {"prod", "preview", "Dev"}) {
        SCOPED_TRACE(environment);
        DesktopSessionOptions other = options_for(environment);
        other.desktop_path_override = narrow(at(L"override"));
        const std::vector<std::string> candidates = desktop_executable_candidates(other);
        EXPECT_EQ(candidates.size(), 1u);  // the application-data folder alone
        // Nothing is located even though override\Kestrova.exe and variable\Kestrova.exe exist,
        // because neither source is consulted outside dev.
        EXPECT_EQ(locate_desktop_executable(other), "");
    }
}

// With nothing installed, launch_desktop fails with a retryable channel error and leaves both
// state fields empty.
TEST_F(DesktopDiscovery, NothingInstalledCannotBeLaunched) {
    const auto platform = create_desktop_platform();
    for (const char* environment : {"prod", "preview", "dev"}) {
        SCOPED_TRACE(environment);
        SdkError error;
        EXPECT_FALSE(platform->launch_desktop(options_for(environment), error));
        EXPECT_EQ(error.code, "DESKTOP_SESSION_REQUIRED");
        EXPECT_EQ(error.message, "Desktop launch command could not be resolved");
        EXPECT_EQ(error.category, "channel");
        EXPECT_TRUE(error.retryable);
        EXPECT_EQ(error.channel_state, "");
        EXPECT_EQ(error.attach_state, "");
    }
}

}  // namespace
}  // namespace zeq::desktop
