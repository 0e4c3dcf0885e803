// Hosted pipe names that are not valid UTF-8: the hosted pipes replace what is
// invalid and open the pipe the rest names; the desktop pipe refuses such a
// name as a whole and opens nothing.
#include <gtest/gtest.h>

#include <string>

#include "desktop/windows_named_pipe_transport.h"
#include "hostbridge/hosted_pipe.h"
#include "hostbridge_test_support.h"
#include "platform/windows_pipe_client.h"

namespace zeq::hostbridge {
namespace {

using namespace zeq::hostbridge::testing;
using platform::PipeNameText;

const std::wstring kWidePrefix = L"\\\\.\\pipe\\";

TEST(HostedPipeName, InvalidUtf8IsReplacedForHostedPipesAndRefusedForTheDesktop) {
    struct Case {
        const char* name;
        std::string endpoint;
        std::wstring lenient;
        std::wstring strict;
    };
    const Case cases[] = {
        {"valid bare name", "zeq-room-7", kWidePrefix + L"zeq-room-7", kWidePrefix + L"zeq-room-7"},
        {"valid with the prefix", "\\\\.\\pipe\\bridge\\r\xC3\xA4um", kWidePrefix + L"bridge\\r\u00E4um",
         kWidePrefix + L"bridge\\r\u00E4um"},
        {"a stray byte", "zeq-\xFF-7", kWidePrefix + L"zeq-\uFFFD-7", kWidePrefix},
        {"a stray byte behind the prefix", "\\\\.\\pipe\\room\x80", kWidePrefix + L"room\uFFFD", kWidePrefix},
        {"a cut sequence at the end", "room\xE2\x82", kWidePrefix + L"room\uFFFD", kWidePrefix},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::wide_pipe_name(c.endpoint, PipeNameText::lenient), c.lenient) << c.name;
        EXPECT_EQ(platform::wide_pipe_name(c.endpoint, PipeNameText::strict), c.strict) << c.name;
    }
}

// However the system counts the replacements of a longer invalid sequence,
// none of them is a character that changes where the name leads: the ASCII
// text comes out as it went in, and every other unit is U+FFFD.
TEST(HostedPipeName, ReplacementsNeverSpellDotsOrSeparators) {
    const std::string invalid[] = {
        "\xC0\xAE\xC0\xAE\\x",  // overlong "..", then \x
        "a\xC0\xAF"
        "b",  // overlong '/'
        "a\xE0\x80\xAE"
        "b",  // three-byte overlong '.'
        "\xED\xA0\x80"
        "room",                  // an encoded surrogate
        "room\xF4\x90\x80\x80",  // beyond U+10FFFF
        "\xF0\x80\x80\xDC"
        "\\..\\x",  // overlong '\' with its own dots beside it
    };
    for (const std::string& endpoint : invalid) {
        const std::wstring wide = platform::wide_pipe_name(endpoint, PipeNameText::lenient);
        ASSERT_EQ(wide.compare(0, kWidePrefix.size(), kWidePrefix), 0) << ::testing::PrintToString(endpoint);
        std::wstring ascii;
        bool replaced = false;
        for (size_t i = kWidePrefix.size(); i < wide.size(); ++i) {
            if (wide[i] < 0x80) {
                ascii += wide[i];
            } else {
                EXPECT_EQ(wide[i], L'\uFFFD') << ::testing::PrintToString(endpoint);
                replaced = true;
            }
        }
        std::string expected_ascii;
        for (const char c : endpoint) {
            if (static_cast<unsigned char>(c) < 0x80) {
                expected_ascii += c;
            }
        }
        EXPECT_TRUE(replaced) << ::testing::PrintToString(endpoint);
        EXPECT_EQ(std::string(ascii.begin(), ascii.end()), expected_ascii) << ::testing::PrintToString(endpoint);
    }
}

TEST(HostedPipeName, AHostedPipeWithAnInvalidNameOpensThePipeItsValidPartsName) {
    const std::string base = unique_pipe_name("lenient");
    PipeListener listener;
    std::string error;
    ASSERT_TRUE(listener.listen(base + "-\xEF\xBF\xBD", error)) << error;  // served as "-U+FFFD"

    // The desktop's strict rule reaches no pipe with this name.
    desktop::WindowsNamedPipeTransport desktop_pipe;
    desktop::SdkError desktop_error;
    EXPECT_FALSE(desktop_pipe.connect(base + "-\xFF", 300, desktop_error));
    EXPECT_EQ(listener.accept(0), nullptr);

    platform::CancelSignal cancel;
    HostedPipe pipe(cancel);
    ASSERT_EQ(pipe.open(base + "-\xFF"), PipeOpen::opened);
    auto served = accept_client(listener);
    ASSERT_NE(served, nullptr);
    const uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(pipe.write_all(hello, sizeof hello, Clock::now() + std::chrono::seconds(10)), PipeIo::done);
    uint8_t got[2] = {};
    EXPECT_EQ(served->read_exact(got, sizeof got, kGenerousMs), PipeStream::Status::ok);
    EXPECT_EQ(got[0], 'h');
    EXPECT_EQ(got[1], 'i');
}

}  // namespace
}  // namespace zeq::hostbridge
