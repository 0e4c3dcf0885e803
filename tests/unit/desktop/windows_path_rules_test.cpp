/*
 * Checks Windows path rules for locating a desktop edition's executable. The rules cover how a
 * configured path becomes a candidate executable path, case-insensitive matching of a path's file
 * name, and how the parent folder is taken. Each check is a table of inputs and exact expected
 * strings passed to the helpers with PathStyle::windows. The tests also cover which environment
 * names select which edition's executable name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/desktop_editions.h"

namespace zeq::desktop {
namespace {

constexpr PathStyle kWindows = PathStyle::windows;

TEST(WindowsPathRules, AddCandidate) {
    struct Case {
        std::string path;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"", {}},
        {"C:\\Games\\Kestrova", {"C:\\Games\\Kestrova\\Kestrova.exe"}},
        {"C:\\Games\\Kestrova\\", {"C:\\Games\\Kestrova\\Kestrova.exe"}},
        {"C:\\Games\\Kestrova/", {"C:\\Games\\Kestrova/Kestrova.exe"}},
        {"C:/Games/Kestrova", {"C:/Games/Kestrova\\Kestrova.exe"}},
        {"C:\\", {"C:\\Kestrova.exe"}},
        // A path whose last component has the extension .exe, in any case, is the file itself.
        {"C:\\Games\\Kestrova\\Kestrova.EXE", {"C:\\Games\\Kestrova\\Kestrova.EXE"}},
        {"C:\\Games\\Kestrova\\Updater.exe", {"C:\\Games\\Kestrova\\Updater.exe"}},
        {"C:\\Games\\.exe", {"C:\\Games\\.exe"}},
        {"\"C:\\Games\\Kestrova\\Kestrova.exe\"", {"\"C:\\Games\\Kestrova\\Kestrova.exe\"\\Kestrova.exe"}},
        // Only the last component counts, and only its last dot.
        {"C:\\Games.exe\\Kestrova", {"C:\\Games.exe\\Kestrova\\Kestrova.exe"}},
        {"C:\\Games\\Kestrova.exe.bak", {"C:\\Games\\Kestrova.exe.bak\\Kestrova.exe"}},
        {"C:\\Games\\Kestrova.exe/", {"C:\\Games\\Kestrova.exe/Kestrova.exe"}},
        // A stream name after a colon is not part of the extension.
        {"C:\\Games\\Kestrova.exe:stream", {"C:\\Games\\Kestrova.exe:stream"}},
        {"C:\\Games\\Kestrova:stream.exe", {"C:\\Games\\Kestrova:stream.exe\\Kestrova.exe"}},
        // Components made only of dots have no extension.
        {"C:\\Games\\..", {"C:\\Games\\..\\Kestrova.exe"}},
        {"C:\\Games\\...", {"C:\\Games\\...\\Kestrova.exe"}},
    };
    // A fresh vector for each case, so expected lists every entry that call appended.
    for (const Case& c : cases) {
        std::vector<std::string> candidates;
        add_desktop_candidate(candidates, c.path, "Kestrova.exe", kWindows);
        EXPECT_EQ(candidates, c.expected) << c.path;
    }
}

TEST(WindowsPathRules, ExecutableNameMatch) {
    struct Case {
        std::string path;
        bool matches;
    };
    // The file name matches regardless of case or separator, but only as the whole last component:
    // quotes or a trailing .lnk break the match.
    const Case cases[] = {
        {"C:\\Games\\Kestrova\\Kestrova.exe", true},   {"C:\\Games\\Kestrova\\KESTROVA.EXE", true},
        {"C:/Games/Kestrova/kestrova.exe", true},      {"Kestrova.exe", true},
        {"C:\\Games\\Kestrova\\Updater.exe", false},   {"C:\\Games\\Kestrova\\Kestrova.exe.lnk", false},
        {"C:\\Games\\Kestrova.exe\\Other.exe", false}, {"\"C:\\Games\\Kestrova\\Kestrova.exe\"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(executable_name_matches(c.path, "Kestrova.exe", kWindows), c.matches) << c.path;
    }
}

TEST(WindowsPathRules, ParentFolder) {
    struct Case {
        std::string path;
        std::string parent;
    };
    // The separator before the file name is dropped, doubled ones included, except at a drive
    // root, which keeps it (C:\). A UNC path stops at its share.
    const Case cases[] = {
        {"C:\\Games\\Kestrova\\Kestrova.exe", "C:\\Games\\Kestrova"},
        {"C:\\Kestrova.exe", "C:\\"},
        {"C:/Kestrova.exe", "C:/"},
        {"C:\\Games\\\\Kestrova.exe", "C:\\Games"},
        {"C:/Games/Kestrova/Kestrova.exe", "C:/Games/Kestrova"},
        {"\\\\server\\share\\Kestrova.exe", "\\\\server\\share"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parent_folder(c.path, kWindows), c.parent) << c.path;
    }
}

TEST(WindowsPathRules, EditionExecutableNames) {
    // Only the exact lowercase "dev" and "preview" pick those editions; any other name, "DEV"
    // included, gets the Kestrova.exe edition.
    EXPECT_EQ(executable_name(desktop_edition_for("dev"), kWindows), "Tovanis.exe");
    EXPECT_EQ(executable_name(desktop_edition_for("preview"), kWindows), "KestrovaPreview.exe");
    EXPECT_EQ(executable_name(desktop_edition_for("prod"), kWindows), "Kestrova.exe");
    EXPECT_EQ(executable_name(desktop_edition_for("DEV"), kWindows), "Kestrova.exe");
}

}  // namespace
}  // namespace zeq::desktop
