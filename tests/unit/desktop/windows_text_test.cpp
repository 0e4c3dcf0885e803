#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "desktop/windows_text.h"
#include "windows_test_support.h"

namespace zeq::desktop {
namespace {

TEST(WindowsText, ValidTextSurvivesTheRoundTrip) {
    const std::string samples[] = {
        "zeq-desktop-sdk",
        "C:\\Spiele\\K\xC3\xB6nig",  // o with diaeresis: two bytes
        "\xE6\xB8\xB8\xE6\x88\x8F",  // two CJK characters: three bytes each
        "pipe-\xF0\x9F\x8E\xAE",     // outside the BMP: a surrogate pair in UTF-16
    };
    for (const std::string& sample : samples) {
        const std::wstring wide = utf8_to_wide(sample);
        EXPECT_FALSE(wide.empty()) << sample;
        EXPECT_EQ(wide_to_utf8(wide), sample);
    }
    EXPECT_EQ(utf8_to_wide("K\xC3\xB6"), std::wstring(L"K\u00F6"));
    EXPECT_EQ(utf8_to_wide("\xF0\x9F\x8E\xAE"), std::wstring(L"\xD83C\xDFAE"));
}

TEST(WindowsText, InvalidSequencesGiveNothing) {
    const std::string invalid_utf8[] = {
        std::string("abc\xC3"),           // truncated two-byte sequence
        std::string("a\x80z"),            // stray continuation byte
        std::string("\xC0\xAF"),          // overlong '/'
        std::string("\xED\xA0\x80"),      // an encoded surrogate
        std::string("\xF4\x90\x80\x80"),  // beyond U+10FFFF
        std::string("\xFF"),
    };
    for (const std::string& text : invalid_utf8) {
        EXPECT_EQ(utf8_to_wide(text), std::wstring()) << testing::PrintToString(text);
    }
    EXPECT_EQ(wide_to_utf8(std::wstring(L"pipe\xD800")), std::string());  // lone high surrogate
    EXPECT_EQ(wide_to_utf8(std::wstring(L"\xDC00x")), std::string());     // lone low surrogate
    EXPECT_EQ(utf8_to_wide(std::string()), std::wstring());
    EXPECT_EQ(wide_to_utf8(std::wstring()), std::string());
}

TEST(WindowsText, SystemMessagesLoseTheirLineBreak) {
    for (DWORD code : {DWORD{ERROR_PIPE_NOT_CONNECTED}, DWORD{ERROR_TIMEOUT}, DWORD{ERROR_BROKEN_PIPE}}) {
        const std::string text = windows_system_message(code);
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_NE(text.back(), '\n') << code;
        EXPECT_NE(text.back(), '\r') << code;
        EXPECT_EQ(text, test::system_text(code));
    }
    // A code the system has no text for.
    EXPECT_EQ(windows_system_message(0x2FFFFFFFu), std::string());
}

TEST(WindowsText, EnvironmentVariables) {
    const std::wstring name = test::unique_name(L"variable");
    {
        test::ScopedEnvironmentVariable unset(name, std::nullopt);
        EXPECT_EQ(read_environment_variable(name.c_str()), std::wstring());
    }
    {
        test::ScopedEnvironmentVariable empty(name, std::wstring());
        EXPECT_EQ(read_environment_variable(name.c_str()), std::wstring());
    }
    {
        const std::wstring long_value(5000, L'x');  // longer than any fixed buffer would be
        test::ScopedEnvironmentVariable set(name, L"\\\\.\\pipe\\K\u00F6nig" + long_value);
        EXPECT_EQ(read_environment_variable(name.c_str()), L"\\\\.\\pipe\\K\u00F6nig" + long_value);
    }
}

}  // namespace
}  // namespace zeq::desktop
