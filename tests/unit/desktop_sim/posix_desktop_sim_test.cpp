// POSIX-only behaviour of the desktop simulator: the safe socket location,
// clean shutdown on SIGTERM and the launch under an edition's name.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "desktop/desktop_frame.h"
#include "desktop_session.pb.h"
#include "desktop_sim/sim_log.h"
#include "desktop_sim_test_support.h"
#include "platform/socket_folder.h"

namespace zeq::desktop_sim::testing {
namespace {

namespace pb = velto::desktop::sdk::session;

// Every connect, read, start, stop and wait in this file shares this ten-second bound, so a
// simulator that hangs fails the test instead of blocking it.
constexpr int kDeadlineMs = 10000;
constexpr uid_t kOtherUser = 65534;  // "nobody"

// Uses lstat so the entry at the path itself is checked and links are not followed. Any stat
// failure counts as absent, including a missing parent folder.
bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// A socket bound at `path`; listening when `listening`. Returns the fd.
int bound_socket(const std::string& path, bool listening) {
    // The copy takes path.size() + 1 bytes so the terminating NUL lands in sun_path as well; the
    // path plus its NUL must fit there.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A failed socket, bind or listen only records a test failure. The fd, which may be -1, is
    // still returned so the remaining cases keep running.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (listening && listen(fd, 1) != 0)) {
        ADD_FAILURE() << "cannot bind " << path << ": " << std::strerror(errno);
    }
    return fd;
}

// Each case prepares a fresh private area, calls prepare_socket_path on the resulting path, and
// then checks four things: the result, the error text, the stale-removal flag and whether anything
// is left at the path.
TEST(DesktopSimSocketGuard, ServesOnlyFromAPrivateFolder) {
    // Keeps the simulator's log quiet for these in-process calls to the platform code.
    set_sim_log_enabled(false);
    struct Case {
        const char* name;
        bool needs_root;
        // Prepares the area; returns an fd to keep open during the check, or -1.
        std::function<int(const PrivateArea&, std::string& path)> setup;
        bool ok;
        const char* error_part;
        // Checked with lstat after the call, so a refused socket or regular file must stay in
        // place.
        bool path_left;  // whether something is at the path afterwards
    };
    // A case only succeeds when nothing is there or when a stale socket of ours is there; every
    // other case expects an error containing error_part.
    const Case cases[] = {
        {"nothing there", false, [](const PrivateArea&, std::string&) { return -1; }, true, "", false},
        {"stale socket of ours", false,
         [](const PrivateArea&, std::string& path) {
             // Bound but never listening, the socket file stays behind with nobody accepting,
             // which is how a stale socket is made. The check must remove it and report
             // removed_stale.
             close(bound_socket(path, false));
             return -1;
         },
         true, "", false},
        {"socket being served", false, [](const PrivateArea&, std::string& path) { return bound_socket(path, true); },
         false, "already being served", true},
        {"regular file", false,
         [](const PrivateArea&, std::string& path) {
             // A regular file at the socket path must be refused and kept, never deleted.
             std::ofstream(path) << "keep me";
             return -1;
         },
         false, "not a socket", true},
        {"folder writable by others", false,
         [](const PrivateArea& area, std::string&) {
             // 0702 sets the write bit for others on the folder, so the check must refuse it
             // before anything is created at the path.
             chmod(area.folder().c_str(), 0702);
             return -1;
         },
         false, "other users can write", false},
        {"folder writable by the group", false,
         [](const PrivateArea& area, std::string&) {
             // 0720 sets the group write bit; this is refused with the same message as the
             // others-writable folder.
             chmod(area.folder().c_str(), 0720);
             return -1;
         },
         false, "other users can write", false},
        {"missing folder", false,
         [](const PrivateArea& area, std::string& path) {
             // The parent folder "missing" is never created, so the check fails on the folder
             // itself.
             path = area.file("missing/desktop.sock");
             return -1;
         },
         false, "cannot use folder", false},
        {"path too long", false,
         [](const PrivateArea& area, std::string& path) {
             // A 120-character file name inside the area makes the full path longer than sun_path
             // can hold.
             path = area.file(std::string(120, 'n'));
             return -1;
         },
         false, "too long", false},
        {"socket of another user", true,
         [](const PrivateArea&, std::string& path) {
             close(bound_socket(path, false));
             // Handing the file to kOtherUser needs root, hence needs_root. The socket must be
             // refused and left in place.
             EXPECT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
             return -1;
         },
         false, "belongs to another user", true},
        {"folder of another user", true,
         [](const PrivateArea& area, std::string& path) {
             // The folder is created 0700 and then given to another user, so only its owner is
             // wrong; the check must refuse the folder and create nothing inside it.
             const std::string folder = area.file("theirs");
             mkdir(folder.c_str(), 0700);
             EXPECT_EQ(chown(folder.c_str(), kOtherUser, kOtherUser), 0);
             path = folder + "/desktop.sock";
             return -1;
         },
         false, "belongs to another user", false},
    };
    for (const Case& c : cases) {
        // Cases that need root are skipped when the test runs as an ordinary user.
        if (c.needs_root && geteuid() != 0) {
            continue;  // only root can hand a file to another user
        }
        // A new area for each case keeps one case's chmod or leftover files from affecting the
        // next.
        PrivateArea area;
        ASSERT_TRUE(area.ok());
        std::string path = area.endpoint();
        const int keep = c.setup(area, path);
        std::string error;
        // Starting at true proves that prepare_socket_path itself clears the flag in every case
        // except the stale one.
        bool removed_stale = true;
        EXPECT_EQ(zeq::platform::prepare_socket_path(path, removed_stale, error), c.ok) << c.name << ": " << error;
        // Only a stale socket of ours is ever removed.
        EXPECT_EQ(removed_stale, c.name == std::string("stale socket of ours")) << c.name;
        if (!c.ok) {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
        }
        EXPECT_EQ(exists(path), c.path_left) << c.name;
        // The served socket's fd stays open until after the check, so the socket is still
        // listening while it runs.
        if (keep >= 0) close(keep);
    }
}

// Builds one framed attach request as a client would send it. It is serialized protobuf bytes
// passed through encode_desktop_frame.
std::vector<uint8_t> attach_frame() {
    pb::DesktopSessionClientMessage message;
    message.mutable_attach()->set_protocol_version("1");
    message.mutable_attach()->set_app_id(77);
    message.mutable_attach()->set_executable_path("/games/demo");
    const std::string bytes = message.SerializeAsString();
    return zeq::desktop::encode_desktop_frame(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// True only when the write succeeds, a whole frame arrives within the deadline, it parses as a
// server message, and that message is an attached reply.
bool attaches(RawClient& client) {
    std::vector<uint8_t> payload;
    pb::DesktopSessionServerMessage reply;
    return client.write(attach_frame()) && client.read_frame(payload, kDeadlineMs) == RawClient::Read::frame &&
           reply.ParseFromArray(payload.data(), static_cast<int>(payload.size())) && reply.has_attached();
}

// Starts the simulator as a child process on a private endpoint, attaches a client, then stops it.
TEST(DesktopSimPosixProcess, SigtermClosesClientsAndRemovesTheSocket) {
    PrivateArea area;
    ASSERT_TRUE(area.ok());
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({sim_program_path(), {"--endpoint", area.endpoint()}, "", {}, area.file("sim.log")}, error))
        << error;
    RawClient client;
    ASSERT_TRUE(client.connect(area.endpoint(), kDeadlineMs));
    ASSERT_TRUE(attaches(client));
    struct stat info {};
    ASSERT_EQ(lstat(area.endpoint().c_str(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the socket is for its user only";

    int exit_code = -1;
    // stop is expected to end the process with SIGTERM, as the test's name says. A zero exit code
    // and a missing socket afterwards show the process shut down cleanly.
    ASSERT_TRUE(sim.stop(kDeadlineMs, exit_code));
    EXPECT_EQ(exit_code, 0);
    EXPECT_FALSE(exists(area.endpoint()));
    std::vector<uint8_t> payload;
    // The client that was already attached must then see the connection closed rather than a
    // timeout.
    EXPECT_EQ(client.read_frame(payload, kDeadlineMs), RawClient::Read::closed);
}

TEST(DesktopSimPosixProcess, RefusesAFolderOthersCanWrite) {
    PrivateArea area;
    ASSERT_TRUE(area.ok());
    const std::string shared_folder = area.file("shared");
    ASSERT_EQ(mkdir(shared_folder.c_str(), 0700), 0);
    // Mode 01777 is world-writable with the sticky bit; the sticky bit does not make the folder
    // acceptable.
    ASSERT_EQ(chmod(shared_folder.c_str(), 01777), 0);
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(
        {sim_program_path(), {"--endpoint", shared_folder + "/desktop.sock"}, "", {}, area.file("sim.log")}, error));
    int exit_code = -1;
    // The simulator must exit on its own with code 1 and never create the socket.
    ASSERT_TRUE(sim.wait_exit(kDeadlineMs, exit_code));
    EXPECT_EQ(exit_code, 1);
    EXPECT_FALSE(exists(shared_folder + "/desktop.sock"));
}

// The game starts the desktop by its edition's executable name, with no
// arguments, in the executable's folder.
TEST(DesktopSimPosixProcess, ServesTheEditionOfItsProgramName) {
    // Each program name maps to the socket name the simulator must serve inside XDG_RUNTIME_DIR.
    const struct {
        const char* program_name;
        const char* pipe;
    } cases[] = {
        {"Tovanis", "tovanis-desktop-sdk"},
        {"KestrovaPreview", "zeq-desktop-sdk-preview"},
        {"Kestrova", "zeq-desktop-sdk"},
    };
    for (const auto& c : cases) {
        PrivateArea area;
        ASSERT_TRUE(area.ok());
        const std::string runtime = area.file("run");
        const std::string install = area.file("install");
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(install.c_str(), 0700), 0);
        const std::string program = install + "/" + c.program_name;
        // A symlink under the edition's name makes the simulator see that name as its program name
        // while it runs the real binary.
        ASSERT_EQ(symlink(sim_program_path().c_str(), program.c_str()), 0);

        SimProcess sim;
        std::string error;
        ASSERT_TRUE(sim.start({program,
                               {},
                               install,
                               {{"XDG_RUNTIME_DIR", runtime}, {"VANTREL_DESKTOP_PIPE_ENDPOINT", ""}},
                               area.file("sim.log")},
                              error))
            << error;
        RawClient client;
        // The socket path is the runtime folder plus the pipe name from the case.
        ASSERT_TRUE(client.connect(runtime + "/" + c.pipe, kDeadlineMs)) << c.program_name;
        EXPECT_TRUE(attaches(client)) << c.program_name;
        int exit_code = -1;
        EXPECT_TRUE(sim.stop(kDeadlineMs, exit_code));
        EXPECT_EQ(exit_code, 0);
    }
}

}  // namespace
}  // namespace zeq::desktop_sim::testing
