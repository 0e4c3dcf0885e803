// POSIX only: the socket file a listener leaves behind, or not.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "hostbridge_test_support.h"
#include "platform/pipe_server.h"

namespace zeq::platform {
namespace {

// lstat reports the path itself, so a symlink or any other kind of file counts as present, not
// just a socket.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

TEST(PlatformPipeServer, CloseRemovesOnlyTheSocketItMade) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> meanwhile;
        // Whether close() should report that it deleted the path.
        bool removed;
    } cases[] = {
        {"its own socket", [](const std::string&) {}, true},
        {"replaced by a file",
         [](const std::string& path) {
             ::unlink(path.c_str());
             // The temporary stream writes and closes at the end of the statement, leaving a
             // regular file where the socket was.
             std::ofstream(path) << "not the listener's";
         },
         false},
        {"already gone", [](const std::string& path) { ::unlink(path.c_str()); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeListener listener;
        std::string error;
        ASSERT_TRUE(listener.listen(hostbridge::testing::unique_pipe_name("close"), error)) << error;
        struct stat info {};
        ASSERT_EQ(::lstat(listener.name().c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        // Only the permission bits are kept, and they must be owner read and write and nothing
        // else.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "the socket is for this user only";
        c.meanwhile(listener.name());
        // Taken after `meanwhile`, so in the "already gone" case this is false.
        const bool there_before = exists(listener.name());
        EXPECT_EQ(listener.close(), c.removed);
        // Whatever else took the path is left alone.
        EXPECT_EQ(exists(listener.name()), there_before && !c.removed);
        EXPECT_FALSE(listener.close()) << "a second close has nothing to remove";
    }
}

}  // namespace
}  // namespace zeq::platform
