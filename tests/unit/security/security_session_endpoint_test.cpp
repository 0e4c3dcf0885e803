// The session endpoint named by the bridge's ticket answer: only a pipe of the
// bridge's own is opened, whatever the answer says; nested names are pipes too.

#include <gtest/gtest.h>

#include <thread>

#include "hostbridge/hosted_session_client.h"
#include "hostbridge/session_endpoint.h"
#include "hostbridge_test_support.h"

namespace zeq::hostbridge {
namespace {

using namespace zeq::hostbridge::testing;

// One endpoint string and whether the check should accept it.
struct EndpointCase {
    const char* name;
    std::string endpoint;
    bool allowed;
};

TEST(HostedSessionEndpoint, WindowsSessionEndpointsStayInThisMachinesPipeNamespace) {
    const EndpointCase cases[] = {
        {"bare name", "zeq-room-7-p2", true},
        {"with the prefix", "\\\\.\\pipe\\zeq-room-7-p2", true},
        {"nested behind the prefix", "\\\\.\\pipe\\bridge\\room7", true},
        {"nested without the prefix", "bridge\\room7", true},
        {"nested with a slash", "bridge/room7", true},
        {"deeply nested", "\\\\.\\pipe\\velto\\bridge\\room7\\p2", true},
        {"dots inside a name", "zeq.room...7", true},
        {"three dots as a part", "bridge\\...\\room7", true},
        {"blank and non-ASCII", "zeq r\xC3\xA4um", true},
        {"empty", "", false},
        {"prefix alone", "\\\\.\\pipe\\", false},
        {"dot", ".", false},
        {"dot dot", "..", false},
        {"dot dot after the prefix", "\\\\.\\pipe\\..", false},
        {"up and out to another machine", "\\\\.\\pipe\\..\\UNC\\host\\pipe\\x", false},
        {"the same without the prefix", "..\\UNC\\host\\pipe\\x", false},
        {"up from a nested name", "\\\\.\\pipe\\bridge\\..\\..\\UNC\\host\\x", false},
        {"up with a slash", "bridge/../../x", false},
        {"a dot step", "\\\\.\\pipe\\.\\zeq", false},
        {"a dot step inside", "bridge\\.\\room7", false},
        {"empty part", "bridge\\\\room7", false},
        {"trailing separator", "bridge\\", false},
        {"leading slash", "/bridge", false},
        {"another machine's pipe", "\\\\host\\pipe\\x", false},
        {"prefix in other letters", "\\\\.\\PIPE\\x", false},
        {"unparsed path prefix", "\\\\?\\pipe\\x", false},
        {"forward slashes", "//./pipe/x", false},
        {"line feed", "zeq\n", false},
        {"control character in a nested part", "bridge\\room\t7", false},
        {"delete", "zeq\x7F", false},
        {"NUL", std::string("ze\0q", 4), false},
    };
    for (const EndpointCase& c : cases) {
        EXPECT_EQ(is_local_pipe_name(c.endpoint), c.allowed) << c.name;
    }
}

TEST(HostedSessionEndpoint, PosixSessionSocketsLieWithinTheBootstrapSocketsFolder) {
    const std::string bootstrap = "/run/zeq-test/boot";
    const EndpointCase within_absolute[] = {
        {"same folder", "/run/zeq-test/boot-session-r-p", true},
        {"same folder behind the prefix", "\\\\.\\pipe\\/run/zeq-test/s", true},
        {"sub-folder", "/run/zeq-test/bridge/room7", true},
        {"two folders down", "/run/zeq-test/bridge/rooms/7", true},
        {"backslash in the name", "/run/zeq-test/a\\b", true},
        {"other folder", "/run/other/s", false},
        {"folder with a longer name", "/run/zeq-test-other/s", false},
        {"the folder's parent", "/run/s", false},
        {"dot step", "/run/zeq-test/./s", false},
        {"up and back down", "/run/zeq-test/x/../s", false},
        {"up and out", "/run/zeq-test/../s", false},
        {"empty part", "/run/zeq-test//s", false},
        {"the folder itself", "/run/zeq-test/", false},
        {"a sub-folder itself", "/run/zeq-test/bridge/", false},
        {"dot dot as the name", "/run/zeq-test/..", false},
        {"control character", "/run/zeq-test/s\t", false},
        {"control character in the folder part", "/run/zeq-test/b\nridge/s", false},
        {"relative name", "s", false},
    };
    for (const EndpointCase& c : within_absolute) {
        EXPECT_EQ(is_socket_within(c.endpoint, bootstrap), c.allowed) << c.name;
    }
    // Relative names live in one folder (the runtime folder), whichever it is.
    const EndpointCase within_relative[] = {
        {"plain name", "boot-session-r-p", true},
        {"plain name behind the prefix", "\\\\.\\pipe\\s", true},
        {"down a folder", "bridge/room7", true},
        {"up a folder", "../s", false},
        {"down and up again", "bridge/../../s", false},
        {"dot dot", "..", false},
        {"empty", "", false},
        {"absolute elsewhere", "/elsewhere/s", false},
    };
    for (const EndpointCase& c : within_relative) {
        // With the bare bootstrap name "boot", the folder is the relative one, so only relative
        // names that stay inside it pass.
        EXPECT_EQ(is_socket_within(c.endpoint, "boot"), c.allowed) << c.name << " (relative)";
    }
}

// The same pipe by a roundabout name: a "." step that the system resolves
// away (\\.\pipe\.\name on Windows, folder/./name for a socket path).
std::string roundabout(const std::string& name) {
    // For a socket path, "./" is inserted before the last part; for example, "/run/x/s" becomes
    // "/run/x/./s". A name with no slash gets the pipe prefix followed by ".\".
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
    // The lambda captures by reference, so bridge is joined before any of the captured values are
    // checked.
    std::thread bridge([&] {
        auto boot = accept_client(bootstrap);
        bootstrap_pb::BootstrapRequest request;
        if (boot && read_client_message(*boot, request)) {
            // The bridge answers the redeemed ticket with the roundabout name, which reaches the
            // same listening pipe as session_name.
            send(*boot, redeemed_answer(roundabout(session_name)));
        }
    });

    HostedSessionClient client;
    DataPlaneDescriptor descriptor;
    const bool connected = client.connect({"ticket", bootstrap_name, "secret"}, descriptor, error);
    bridge.join();
    EXPECT_FALSE(connected);
    EXPECT_EQ(error, "Hosted session endpoint is not allowed");
    EXPECT_FALSE(client.is_open());
    // The session pipe, which the roundabout name does reach, saw no client.
    EXPECT_EQ(session.accept(0), nullptr);
}

TEST(HostedSessionEndpoint, ANestedSessionPipeIsOpenedAndAttached) {
    const std::string bootstrap_name = unique_pipe_name("boot");
    // The session name has a folder part, to show that nested names are opened and not only
    // accepted by the name check.
    const std::string session_name = unique_nested_pipe_name("bridge");
    PipeListener bootstrap;
    PipeListener session;
    std::string error;
    ASSERT_TRUE(bootstrap.listen(bootstrap_name, error)) << error;
    ASSERT_TRUE(session.listen(session_name, error)) << error;
    std::string attached_room;
    std::thread bridge([&] {
        auto boot = accept_client(bootstrap);
        bootstrap_pb::BootstrapRequest request;
        if (!boot || !read_client_message(*boot, request)) {
            return;
        }
        send(*boot, redeemed_answer(session_name));
        auto stream = accept_client(session);
        session_pb::SessionClientMessage attach;
        if (!stream || !read_client_message(*stream, attach)) {
            return;
        }
        // The room id the client attached with is kept so the test can check it after the join.
        attached_room = attach.attach().room_id();
        session_pb::SessionClientMessage data_plane_request;
        if (send(*stream, attached_message()) && send(*stream, snapshot_message("p1", {"p1", "p2"})) &&
            read_client_message(*stream, data_plane_request)) {
            // The answer echoes the request id from the client's command, so the descriptor is
            // tied to the client's data-plane request.
            send(*stream, data_plane_message(data_plane_request.command().request_id(), valid_descriptor_json()));
        }
        // The client reads the descriptor before this end closes.
        stream->wait_readable(kGenerousMs);
    });

    HostedSessionClient client;
    DataPlaneDescriptor descriptor;
    const bool connected = client.connect({"ticket", bootstrap_name, "secret"}, descriptor, error);
    // The client is closed before the join, while the bridge thread may still be waiting on the
    // stream.
    client.close();
    bridge.join();
    EXPECT_TRUE(connected) << error;
    EXPECT_EQ(attached_room, "room-7");
    EXPECT_EQ(descriptor.room_id, "room-7");
}

}  // namespace
}  // namespace zeq::hostbridge
