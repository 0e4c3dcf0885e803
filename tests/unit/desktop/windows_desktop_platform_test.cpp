/*
 * Tests the platform object that picks the desktop session pipe endpoint and creates transports.
 * The endpoint comes from three inputs: the session's environment name, its override option and
 * the VANTREL_DESKTOP_PIPE_ENDPOINT variable. A table checks which of these wins and what each
 * edition falls back to. A live round trip then shows that a platform transport reaches the pipe
 * it names. Each case sets or clears the variable in a ScopedEnvironmentVariable scope, so no case
 * sees another's value.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_platform.h"
#include "windows_test_pipe_server.h"
#include "windows_test_support.h"

namespace zeq::desktop {
namespace {

TEST(WindowsDesktopPlatform, PipeEndpointRules) {
    struct Case {
        const char* environment;
        const char* override_endpoint;
        // std::nullopt leaves the variable unset, which is tested apart from a variable set to the
        // empty string L"".
        std::optional<std::wstring> variable;
        std::string expected;
    };
    const Case cases[] = {
        // Only "dev" honours the option override, and it beats the variable there.
        {"dev", "my-test-pipe", L"from-variable", "my-test-pipe"},
        {"prod", "my-test-pipe", L"from-variable", "from-variable"},
        {"preview", "my-test-pipe", L"from-variable", "from-variable"},
        {"prod", "my-test-pipe", std::nullopt, "\\\\.\\pipe\\zeq-desktop-sdk"},
        {"dev", "", L"from-variable", "from-variable"},
        // Edition defaults; only the exact spellings pick an edition.
        {"dev", "", std::nullopt, "\\\\.\\pipe\\tovanis-desktop-sdk"},
        {"preview", "", std::nullopt, "\\\\.\\pipe\\zeq-desktop-sdk-preview"},
        {"Preview", "", std::nullopt, "\\\\.\\pipe\\zeq-desktop-sdk"},
        {"", "", std::nullopt, "\\\\.\\pipe\\zeq-desktop-sdk"},
        {"prod", "", L"", "\\\\.\\pipe\\zeq-desktop-sdk"},
        // The variable is read as UTF-16 and handed on as UTF-8.
        {"prod", "", L"\\\\.\\pipe\\K\u00F6nig", "\\\\.\\pipe\\K\xC3\xB6nig"},
        // A variable that is set but is no valid text names no pipe at all.
        {"prod", "", std::wstring(L"pipe\xD800"), ""},
        {"dev", "my-test-pipe", std::wstring(L"pipe\xD800"), "my-test-pipe"},
    };
    // One platform object serves every case, and the results follow the variable as it changes, so
    // pipe_endpoint reads the variable on each call.
    const auto platform = create_desktop_platform();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.environment) + " / " + c.override_endpoint + " / " +
                     (c.variable ? test::narrow(*c.variable) : std::string("(unset)")));
        // Scoped to the loop body, so each case starts from exactly the variable state it names.
        test::ScopedEnvironmentVariable variable(L"VANTREL_DESKTOP_PIPE_ENDPOINT", c.variable);
        DesktopSessionOptions options;
        options.environment = c.environment;
        options.pipe_endpoint_override = c.override_endpoint;
        EXPECT_EQ(platform->pipe_endpoint(options), c.expected);
    }
}

TEST(WindowsDesktopPlatform, TransportsReachTheNamedPipe) {
    const auto platform = create_desktop_platform();
    ASSERT_NE(platform, nullptr);
    // The process id the platform reports must be the Win32 id of this test process.
    EXPECT_EQ(platform->current_process_id(), GetCurrentProcessId());

    const std::wstring name = test::unique_name(L"platform");
    test::ScopedEnvironmentVariable variable(L"VANTREL_DESKTOP_PIPE_ENDPOINT", name);
    test::TestPipeServer server(test::full_pipe_path(name));
    ASSERT_TRUE(server.listening());
    // Default options leave the variable to choose the endpoint: a bare unique name, which connect
    // turns into the full pipe path the server listens on.
    DesktopSessionOptions options;
    const auto transport = platform->create_transport();
    ASSERT_NE(transport, nullptr);
    SdkError error;
    ASSERT_TRUE(transport->connect(platform->pipe_endpoint(options), 10000, error)) << error.message;
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(transport->write_frame({'h', 'i'}, error)) << error.message;
    uint8_t received[6] = {};
    ASSERT_TRUE(server.read(received, sizeof received));
    // Each frame is a four-byte little-endian length and then the payload, so "hi" arrives as {2,
    // 0, 0, 0, 'h', 'i'}.
    EXPECT_EQ(std::vector<uint8_t>(received, received + 6), (std::vector<uint8_t>{2, 0, 0, 0, 'h', 'i'}));
}

}  // namespace
}  // namespace zeq::desktop
