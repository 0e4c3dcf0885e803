// The session endpoint named by the bridge's ticket answer: only a pipe next
// to the bootstrap pipe is opened, whatever the answer says.

#include <gtest/gtest.h>

#include <thread>

#include "hostbridge/hosted_session_client.h"
#include "hostbridge/session_endpoint.h"
#include "hostbridge_test_support.h"

namespace zeq::hostbridge {
namespace {

using namespace zeq::hostbridge::testing;

struct EndpointCase {
    const char* name;
    std::string endpoint;
    bool allowed;
};

TEST(HostedSessionEndpoint, OnlyPlainPipeNamesAreWindowsSessionEndpoints) {
    const EndpointCase cases[] = {
        {"bare name", "zeq-room-7-p2", true},
        {"with the prefix", "\\\\.\\pipe\\zeq-room-7-p2", true},
        {"dots inside a name", "zeq.room...7", true},
        {"blank and non-ASCII", "zeq r\xC3\xA4um", true},
        {"empty", "", false},
        {"prefix alone", "\\\\.\\pipe\\", false},
        {"dot", ".", false},
        {"dot dot", "..", false},
        {"dot dot after the prefix", "\\\\.\\pipe\\..", false},
        {"up and out to another machine", "\\\\.\\pipe\\..\\UNC\\host\\pipe\\x", false},
        {"the same without the prefix", "..\\UNC\\host\\pipe\\x", false},
        {"a dot step", "\\\\.\\pipe\\.\\zeq", false},
        {"another machine's pipe", "\\\\host\\pipe\\x", false},
        {"prefix in other letters", "\\\\.\\PIPE\\x", false},
        {"unparsed path prefix", "\\\\?\\pipe\\x", false},
        {"forward slashes", "//./pipe/x", false},
        {"slash inside", "a/b", false},
        {"backslash inside", "a\\b", false},
        {"line feed", "zeq\n", false},
        {"delete", "zeq\x7F", false},
        {"NUL", std::string("ze\0q", 4), false},
    };
    for (const EndpointCase& c : cases) {
        EXPECT_EQ(is_plain_pipe_name(c.endpoint), c.allowed) << c.name;
    }
}

TEST(HostedSessionEndpoint, PosixSessionSocketsSitBesideTheBootstrapSocket) {
    const std::string bootstrap = "/run/zeq-test/boot";
    const EndpointCase beside_absolute[] = {
        {"same folder", "/run/zeq-test/boot-session-r-p", true},
        {"same folder behind the prefix", "\\\\.\\pipe\\/run/zeq-test/s", true},
        {"other folder", "/run/other/s", false},
        {"sub-folder", "/run/zeq-test/sub/s", false},
        {"dot step", "/run/zeq-test/./s", false},
        {"up and back down", "/run/zeq-test/x/../s", false},
        {"the folder itself", "/run/zeq-test/", false},
        {"dot dot as the name", "/run/zeq-test/..", false},
        {"backslash in the name", "/run/zeq-test/a\\b", false},
        {"control character", "/run/zeq-test/s\t", false},
        {"relative name", "s", false},
    };
    for (const EndpointCase& c : beside_absolute) {
        EXPECT_EQ(is_socket_beside(c.endpoint, bootstrap), c.allowed) << c.name;
    }
    // Relative names live in one folder (the runtime folder), whichever it is.
    const EndpointCase beside_relative[] = {
        {"plain name", "boot-session-r-p", true},
        {"plain name behind the prefix", "\\\\.\\pipe\\s", true},
        {"up a folder", "../s", false},
        {"down a folder", "sub/s", false},
        {"dot dot", "..", false},
        {"empty", "", false},
        {"absolute elsewhere", "/tmp/elsewhere/s", false},
    };
    for (const EndpointCase& c : beside_relative) {
        EXPECT_EQ(is_socket_beside(c.endpoint, "boot"), c.allowed) << c.name << " (relative)";
    }
}

// The same pipe by a roundabout name: a "." step that the system resolves
// away (\\.\pipe\.\name on Windows, folder/./name for a socket path).
std::string roundabout(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        return "\\\\.\\pipe\\.\\" + name;
    }
    return name.substr(0, slash + 1) + "./" + name.substr(slash + 1);
}

TEST(HostedSessionEndpoint, ARoundaboutSessionNameIsRefusedBeforeAnythingIsOpened) {
    const std::string bootstrap_name = unique_pipe_name("boot");
    const std::string session_name = unique_pipe_name("session");
    PipeListener bootstrap;
    PipeListener session;
    std::string error;
    ASSERT_TRUE(bootstrap.listen(bootstrap_name, error)) << error;
    ASSERT_TRUE(session.listen(session_name, error)) << error;
    std::thread bridge([&] {
        auto boot = accept_client(bootstrap);
        bootstrap_pb::BootstrapRequest request;
        if (boot && read_client_message(*boot, request)) {
            send(*boot, redeemed_answer(roundabout(session_name)));
        }
    });

    HostedSessionClient client;
    DataPlaneDescriptor descriptor;
    const bool connected = client.connect({"ticket", bootstrap_name, "secret"}, descriptor, error);
    bridge.join();
    EXPECT_FALSE(connected);
    EXPECT_EQ(error, "Hosted bootstrap response is incomplete");
    EXPECT_FALSE(client.is_open());
    // The session pipe, which the roundabout name does reach, saw no client.
    EXPECT_EQ(session.accept(0), nullptr);
}

}  // namespace
}  // namespace zeq::hostbridge
