/*
 * Checks the POSIX desktop platform in four layers: the edition naming and path rules for POSIX
 * paths, the pipe endpoint each environment selects, the search order for the desktop executable,
 * and what launching does, both on failure and on success. The PosixPlatform fixture points HOME
 * and XDG_DATA_HOME into a fresh temporary folder and unsets the two VANTREL variables before the
 * platform is built, so each test controls every input the platform reads. Discovery tests build a
 * whole folder tree per case and compare the result against absolute paths under that tree. The
 * launch test reads /proc, so it depends on a Linux-style proc filesystem.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop_editions.h"
#include "desktop/posix_desktop_platform.h"
#include "desktop/posix_socket_transport.h"
#include "posix_test_support.h"

namespace zeq::desktop {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Only the environment is set; every other option keeps its default, so a test that needs an
// override sets it afterwards.
DesktopSessionOptions options_for(const std::string& environment) {
    DesktopSessionOptions options;
    options.environment = environment;
    return options;
}

// Returns an empty string when realpath fails, which makes a later comparison fail instead of
// reading an unset buffer; used to compare against the output of pwd -P, which also resolves
// links.
std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// True when this process has no child left, neither running nor a zombie.
bool has_no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// --- edition rules with POSIX paths ---------------------------------------

TEST(PosixEditionRules, ExecutableNamesHaveNoSuffix) {
    // Each environment maps to a distinct executable name, and no ".exe" is appended under the
    // POSIX style.
    EXPECT_EQ(executable_name(desktop_edition_for("dev"), PathStyle::posix), "Tovanis");
    EXPECT_EQ(executable_name(desktop_edition_for("preview"), PathStyle::posix), "KestrovaPreview");
    EXPECT_EQ(executable_name(desktop_edition_for("prod"), PathStyle::posix), "Kestrova");
}

// A path whose last component already equals the name, in any letter case, gives two candidates:
// the path as a file and the path as a folder holding the name. Any other path, or one with a
// trailing slash, is only treated as a folder, and an empty path adds nothing.
TEST(PosixEditionRules, AddCandidate) {
    struct Case {
        std::string path;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {}},
        {"/opt/Tovanis/Tovanis", {"/opt/Tovanis/Tovanis", "/opt/Tovanis/Tovanis/Tovanis"}},
        {"/opt/Tovanis/TOVANIS", {"/opt/Tovanis/TOVANIS", "/opt/Tovanis/TOVANIS/Tovanis"}},
        {"/opt/Tovanis/", {"/opt/Tovanis/Tovanis"}},
        {"/opt/tools", {"/opt/tools/Tovanis"}},
        {"/opt/tools/", {"/opt/tools/Tovanis"}},
        {"/opt/Tovanis.exe", {"/opt/Tovanis.exe/Tovanis"}},      // ".exe" means nothing here
        {"C:\\Games\\Tovanis", {"C:\\Games\\Tovanis/Tovanis"}},  // '\' is no separator
        {"bin", {"bin/Tovanis"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> candidates;
        add_desktop_candidate(candidates, c.path, "Tovanis", PathStyle::posix);
        EXPECT_EQ(candidates, c.expected);
    }
}

// Only the last component is compared, case-insensitively; a trailing slash leaves an empty last
// component, and a backslash is part of the name, so "x\\Tovanis" does not match.
TEST(PosixEditionRules, NameMatch) {
    struct Case {
        std::string path;
        bool matches;
    } cases[] = {
        {"/opt/x/Tovanis", true}, {"/opt/x/tovanis", true},  {"Tovanis", true},     {"/opt/x/Tovanis.exe", false},
        {"/opt/Tovanis/", false}, {"/opt/x/Updater", false}, {"x\\Tovanis", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(executable_name_matches(c.path, "Tovanis", PathStyle::posix), c.matches) << c.path;
    }
}

// The result drops the last component and any slashes before it, so "/opt//Tovanis" gives "/opt",
// while a root-level file keeps "/". A path with no '/' gives an empty string, including a
// Windows-style path.
TEST(PosixEditionRules, ParentFolder) {
    struct Case {
        std::string path;
        std::string parent;
    } cases[] = {
        {"/opt/Tovanis/Tovanis", "/opt/Tovanis"}, {"/Tovanis", "/"}, {"/opt//Tovanis", "/opt"},
        {"rel/dir/Tovanis", "rel/dir"},           {"Tovanis", ""},   {"C:\\Games\\Kestrova", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parent_folder(c.path, PathStyle::posix), c.parent) << c.path;
    }
}

// --- platform --------------------------------------------------------------

// Every variable the platform reads starts unset; HOME and XDG_DATA_HOME
// point into a private folder so that nothing of the real user is found.
class PosixPlatform : public ::testing::Test {
protected:
    // root_ must exist before any test writes into it; the ScopedEnv members below already point
    // at its subfolders.
    void SetUp() override { ASSERT_TRUE(root_.ok()); }

    // An empty relative path stays empty, so that cases can use "" to mean "none" rather than the
    // root itself.
    std::string at(const std::string& relative) const { return relative.empty() ? std::string() : root_ / relative; }
    // Writes a shell script that exits at once; the default mode makes it executable, and a caller
    // passes another mode to get a file that cannot be run.
    void make_file(const std::string& relative, mode_t mode = 0755) {
        ASSERT_TRUE(test::write_file(at(relative), "#!/bin/sh\nexit 0\n", mode)) << relative;
    }

    // Declared first because members are built in declaration order: the next two initialisers use
    // root_'s path.
    TempDir root_;
    ScopedEnv home_{"HOME", root_ / "home"};
    ScopedEnv data_home_{"XDG_DATA_HOME", root_ / "data"};
    ScopedEnv desktop_path_{"VANTREL_DESKTOP_PATH", std::nullopt};
    ScopedEnv pipe_variable_{"VANTREL_DESKTOP_PIPE_ENDPOINT", std::nullopt};
    // Built last, after every variable has its test value.
    PosixDesktopPlatform platform_;
};

// dev takes the override first, then the variable, then its own default. prod and preview ignore
// the override but still take the variable. An empty variable counts as unset, and "Preview" with
// a capital letter is treated as prod.
TEST_F(PosixPlatform, PipeEndpoint) {
    struct Case {
        const char* environment;
        const char* override_endpoint;
        std::optional<std::string> variable;
        const char* expected;
    } cases[] = {
        {"dev", "my-test-pipe", "from-variable", "my-test-pipe"},
        {"dev", "", "from-variable", "from-variable"},
        {"dev", "", std::nullopt, "\\\\.\\pipe\\tovanis-desktop-sdk"},
        {"prod", "my-test-pipe", "from-variable", "from-variable"},
        {"prod", "my-test-pipe", std::nullopt, "\\\\.\\pipe\\zeq-desktop-sdk"},
        {"prod", "", "", "\\\\.\\pipe\\zeq-desktop-sdk"},
        {"preview", "my-test-pipe", std::nullopt, "\\\\.\\pipe\\zeq-desktop-sdk-preview"},
        {"Preview", "", std::nullopt, "\\\\.\\pipe\\zeq-desktop-sdk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.environment) + " / " + c.override_endpoint + " / " + c.variable.value_or("(unset)"));
        // Set per case and restored when the iteration ends, so cases do not see each other's
        // value.
        ScopedEnv variable("VANTREL_DESKTOP_PIPE_ENDPOINT", c.variable);
        DesktopSessionOptions options = options_for(c.environment);
        options.pipe_endpoint_override = c.override_endpoint;
        EXPECT_EQ(platform_.pipe_endpoint(options), c.expected);
    }
}

// dev searches the override, then VANTREL_DESKTOP_PATH, then the data folder; prod and preview use
// only the data folder, each with its own subfolder. An override naming another program is treated
// as a folder, so the search moves on.
TEST_F(PosixPlatform, DiscoveryOrderAndNameMatch) {
    struct Case {
        const char* name;
        const char* environment;
        const char* override_path;  // relative to the root; "" for none
        const char* variable_path;  // VANTREL_DESKTOP_PATH, relative; "" for unset
        std::vector<const char*> files;
        const char* expected;  // relative; "" for none
    } cases[] = {
        {"prod from the data folder", "prod", "", "", {"data/Kestrova/Kestrova"}, "data/Kestrova/Kestrova"},
        {"preview has its own folder",
         "preview",
         "",
         "",
         {"data/Kestrova/Kestrova", "data/KestrovaPreview/KestrovaPreview"},
         "data/KestrovaPreview/KestrovaPreview"},
        {"Preview is prod",
         "Preview",
         "",
         "",
         {"data/Kestrova/Kestrova", "data/KestrovaPreview/KestrovaPreview"},
         "data/Kestrova/Kestrova"},
        {"dev override first",
         "dev",
         "over",
         "var",
         {"over/Tovanis", "var/Tovanis", "data/Tovanis/Tovanis"},
         "over/Tovanis"},
        {"dev variable second", "dev", "over", "var", {"var/Tovanis", "data/Tovanis/Tovanis"}, "var/Tovanis"},
        {"dev data folder last", "dev", "over", "var", {"data/Tovanis/Tovanis"}, "data/Tovanis/Tovanis"},
        {"name in other letter case", "dev", "over/TOVANIS", "", {"over/TOVANIS"}, "over/TOVANIS"},
        {"variable naming the install folder",
         "dev",
         "",
         "inst/Tovanis",
         {"inst/Tovanis/Tovanis"},
         "inst/Tovanis/Tovanis"},
        {"another program is a folder",
         "dev",
         "over/Updater",
         "",
         {"over/Updater", "data/Tovanis/Tovanis"},
         "data/Tovanis/Tovanis"},
        {"prod ignores the dev overrides", "prod", "over/Kestrova", "var", {"over/Kestrova", "var/Kestrova"}, ""},
        {"wrong edition installed", "prod", "", "", {"data/Tovanis/Tovanis"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree per case, so files written for one case cannot be found in the next.
        TempDir root;
        ASSERT_TRUE(root.ok());
        ScopedEnv data_home("XDG_DATA_HOME", root / "data");
        // An empty variable_path leaves the variable unset rather than pointing it at the root.
        ScopedEnv variable("VANTREL_DESKTOP_PATH", c.variable_path[0] == '\0'
                                                       ? std::nullopt
                                                       : std::optional<std::string>(root / c.variable_path));
        for (const char* file : c.files) {
            ASSERT_TRUE(test::write_file(root / file, "#!/bin/sh\n", 0755));
        }
        DesktopSessionOptions options = options_for(c.environment);
        if (c.override_path[0] != '\0') {
            options.desktop_path_override = root / c.override_path;
        }
        // Expected "" means nothing qualified and the result must be an empty string.
        EXPECT_EQ(find_desktop_executable(options), c.expected[0] == '\0' ? std::string() : root / c.expected);
    }
}

// With XDG_DATA_HOME unset or empty, the data folder becomes HOME/.local/share.
TEST_F(PosixPlatform, DataFolderFallsBackToHome) {
    make_file("home/.local/share/Kestrova/Kestrova");
    for (const char* data_home : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(data_home == nullptr ? "unset" : "empty");
        ScopedEnv variable("XDG_DATA_HOME",
                           data_home == nullptr ? std::nullopt : std::optional<std::string>(data_home));
        EXPECT_EQ(find_desktop_executable(options_for("prod")), at("home/.local/share/Kestrova/Kestrova"));
    }
}

// Only a regular file qualifies, so a folder with that name is skipped. Links are followed: a
// dangling link is skipped, but once its target exists the link's own path is returned, not the
// target's.
TEST_F(PosixPlatform, OnlyRegularFilesQualifyLinksFollowed) {
    ASSERT_EQ(::mkdir(at("data").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(at("data/Kestrova").c_str(), 0700), 0);
    const std::string candidate = at("data/Kestrova/Kestrova");

    ASSERT_EQ(::mkdir(candidate.c_str(), 0700), 0);  // a folder of that name
    EXPECT_EQ(find_desktop_executable(options_for("prod")), "");
    ASSERT_EQ(::rmdir(candidate.c_str()), 0);

    ASSERT_EQ(::symlink(at("elsewhere/real-binary").c_str(), candidate.c_str()), 0);
    EXPECT_EQ(find_desktop_executable(options_for("prod")), "") << "dangling link";
    make_file("elsewhere/real-binary");
    EXPECT_EQ(find_desktop_executable(options_for("prod")), candidate);
}

TEST_F(PosixPlatform, NoInstallationCannotBeResolved) {
    // Nothing is installed for prod, so the launch fails before any process is started.
    SdkError error;
    EXPECT_FALSE(platform_.launch_desktop(options_for("prod"), error));
    EXPECT_EQ(error.code, "DESKTOP_SESSION_REQUIRED");
    EXPECT_EQ(error.message, "Desktop launch command could not be resolved");
    EXPECT_EQ(error.category, "channel");
    EXPECT_TRUE(error.retryable);
    // No child was forked, or any child that was forked has already been reaped.
    EXPECT_TRUE(has_no_children());
}

// The file is found but has mode 0644, so it cannot be executed. The message differs from the
// unresolved case, while the code and retryability stay the same.
TEST_F(PosixPlatform, ProgramThatCannotStartIsALaunchFailure) {
    make_file("bin/Tovanis", 0644);  // not executable
    ScopedEnv variable("VANTREL_DESKTOP_PATH", at("bin"));
    SdkError error;
    EXPECT_FALSE(platform_.launch_desktop(options_for("dev"), error));
    EXPECT_EQ(error.code, "DESKTOP_SESSION_REQUIRED");
    EXPECT_EQ(error.message, "Failed to launch ZEQ desktop");
    EXPECT_EQ(error.category, "channel");
    EXPECT_TRUE(error.retryable);
    EXPECT_TRUE(has_no_children());
}

// Starts a real program and checks what it saw: its working folder, its
// session, its descriptors, and that the game is not its parent.
TEST_F(PosixPlatform, LaunchStartsTheDesktopDetachedInItsFolder) {
    // The script records its resolved working folder, its own pid, whether descriptor 57 is open,
    // and its /proc stat line. It writes to a temporary file and then renames it, so the marker
    // never appears half written.
    const std::string folder = at("bin");
    const std::string marker = folder + "/marker";
    ASSERT_TRUE(test::write_file(folder + "/Tovanis",
                                 "#!/bin/sh\n"
                                 "if [ -e /proc/$$/fd/57 ]; then leaked=yes; else leaked=no; fi\n"
                                 "{ pwd -P; echo $$; echo $leaked; cat /proc/$$/stat; } > marker.tmp\n"
                                 "mv marker.tmp marker\n",
                                 0755));
    // VANTREL_DESKTOP_PATH names the folder, so discovery finds bin/Tovanis.
    ScopedEnv variable("VANTREL_DESKTOP_PATH", folder);

    // A descriptor the game forgot to mark close-on-exec must not reach the desktop.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    // dup2 gives the copy no close-on-exec flag, so descriptor 57 would reach the script unless
    // the launcher closes it.
    ASSERT_EQ(::dup2(stray, 57), 57);
    ::close(stray);

    SdkError error;
    const bool launched = platform_.launch_desktop(options_for("dev"), error);
    ::close(57);
    // Checked only after descriptor 57 is closed, so a failed assertion does not leave it open.
    ASSERT_TRUE(launched) << error.message;
    // Polls until the rename happens; the launch call can return before the script has run.
    ASSERT_TRUE(test::wait_until([&] { return ::access(marker.c_str(), F_OK) == 0; }))
        << "the desktop never wrote its marker";

    std::ifstream in(marker);
    std::string cwd, pid_text, leaked, stat_line;
    std::getline(in, cwd);
    std::getline(in, pid_text);
    std::getline(in, leaked);
    std::getline(in, stat_line);
    // The desktop is started with its own folder as its working folder.
    EXPECT_EQ(cwd, real_path(folder));
    EXPECT_EQ(leaked, "no");
    // /proc/PID/stat after the name: state ppid pgrp session ...
    const size_t name_end = stat_line.rfind(')');
    // Fields are split after the last ')' because the process name in parentheses may itself
    // contain spaces.
    ASSERT_NE(name_end, std::string::npos) << stat_line;
    std::istringstream fields(stat_line.substr(name_end + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    // Example: ") S 1 4321 4321 ..." gives state S, ppid 1, pgrp 4321 and session 4321.
    fields >> state >> ppid >> pgrp >> session;
    // A session id equal to its own pid means the script leads its own session.
    EXPECT_EQ(std::to_string(session), pid_text) << "not in a session of its own";
    // The test process is not the direct parent of the desktop.
    EXPECT_NE(ppid, static_cast<long>(::getpid()));
    // Neither the desktop nor a helper process is left as our child (or zombie).
    EXPECT_TRUE(has_no_children());
}

// The factory must return the POSIX platform, that platform must create the Unix socket transport,
// and the reported process id must match getpid.
TEST(PosixPlatformFactory, MakesThePosixPlatformAndTransport) {
    std::unique_ptr<DesktopPlatform> platform = create_desktop_platform();
    ASSERT_NE(dynamic_cast<PosixDesktopPlatform*>(platform.get()), nullptr);
    std::unique_ptr<DesktopTransport> transport = platform->create_transport();
    EXPECT_NE(dynamic_cast<PosixSocketTransport*>(transport.get()), nullptr);
    EXPECT_EQ(platform->current_process_id(), static_cast<uint32_t>(::getpid()));
}

}  // namespace
}  // namespace zeq::desktop
