// Who serves a pipe we open: our own user's process, or anyone else. wine
// runs every process as one user, so a pipe served by another user cannot
// be made here; the comparison is tested with well-known SIDs of other
// accounts instead, and the whole check with a pipe this process serves.

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <string>

#include "platform/windows_pipe_owner.h"
#include "windows_test_pipe_server.h"
#include "windows_test_support.h"

namespace zeq::desktop {
namespace {

// Owns a SID parsed from its text form with ConvertStringSidToSidA and frees it with LocalFree.
// Empty text, or text that fails to convert, leaves get() null. Copying is deleted so the SID is
// freed once.
class Sid {
public:
    explicit Sid(const std::string& text) {
        if (!text.empty()) {
            // The result is not checked here, because a failed conversion leaves `sid_` null and
            // the tests assert on get().
            ConvertStringSidToSidA(text.c_str(), &sid_);
        }
    }
    ~Sid() {
        if (sid_ != nullptr) {
            LocalFree(sid_);
        }
    }
    Sid(const Sid&) = delete;
    Sid& operator=(const Sid&) = delete;
    PSID get() const { return sid_; }

private:
    PSID sid_ = nullptr;
};

TEST(WindowsPipeOwner, OnlyOurOwnUserIsOurs) {
    const std::string own = platform::own_user_sid_text();
    // A prefix check: the text of our own user's SID must start with "S-1-".
    ASSERT_EQ(own.rfind("S-1-", 0), 0u) << own;
    const Sid ours(own);
    ASSERT_NE(ours.get(), nullptr);

    struct Case {
        const char* name;
        std::string server;
        platform::PipeServerVerdict verdict;
    };
    const Case cases[] = {
        {"our own user", own, platform::PipeServerVerdict::ours},
        {"LocalSystem", "S-1-5-18", platform::PipeServerVerdict::foreign},
        {"LocalService", "S-1-5-19", platform::PipeServerVerdict::foreign},
        {"Everyone", "S-1-1-0", platform::PipeServerVerdict::foreign},
        // A group our user belongs to is still not our user.
        {"Administrators", "S-1-5-32-544", platform::PipeServerVerdict::foreign},
        {"another user of our domain", own.substr(0, own.rfind('-')) + "-4242", platform::PipeServerVerdict::foreign},
    };
    for (const Case& c : cases) {
        const Sid server(c.server);
        ASSERT_NE(server.get(), nullptr) << c.name;
        const platform::PipeServerCheck check = platform::compare_pipe_users(server.get(), ours.get());
        EXPECT_EQ(check.verdict, c.verdict) << c.name;
        // Both users come back as SID text, with the server's echoing the case's own string.
        EXPECT_EQ(check.server_user, c.server) << c.name;
        EXPECT_EQ(check.own_user, own) << c.name;
    }
    const Sid system("S-1-5-18");
    // The server's SID is the first argument. With ours as the server and LocalSystem as our own
    // user, the result is still foreign, so the comparison runs both ways.
    EXPECT_EQ(platform::compare_pipe_users(ours.get(), system.get()).verdict, platform::PipeServerVerdict::foreign);
    // With no server SID the check gives unverified, not foreign.
    EXPECT_EQ(platform::compare_pipe_users(nullptr, ours.get()).verdict, platform::PipeServerVerdict::unverified);
}

TEST(WindowsPipeOwner, APipeThisProcessServesIsOurs) {
    const std::wstring path = test::full_pipe_path(test::unique_name(L"owner"));
    test::TestPipeServer server(path);
    ASSERT_TRUE(server.listening());
    // Opens the client end of the pipe that this process serves. The handle is needed only while
    // check_pipe_server runs, so it is closed before the expectations.
    const HANDLE client = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    const platform::PipeServerCheck check = platform::check_pipe_server(client);
    CloseHandle(client);
    // The error code is printed only to explain a failure.
    EXPECT_EQ(check.verdict, platform::PipeServerVerdict::ours) << check.error_code;
    EXPECT_EQ(check.server_user, platform::own_user_sid_text());
    EXPECT_EQ(check.own_user, platform::own_user_sid_text());
}

TEST(WindowsPipeOwner, AHandleWithoutAPipeServerIsUnverified) {
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // Both an invalid handle and a handle that is not a pipe give unverified, with a nonzero error
    // code saying why.
    for (const HANDLE handle : {INVALID_HANDLE_VALUE, event}) {
        const platform::PipeServerCheck check = platform::check_pipe_server(handle);
        EXPECT_EQ(check.verdict, platform::PipeServerVerdict::unverified);
        EXPECT_NE(check.error_code, 0u);
    }
    CloseHandle(event);
}

}  // namespace
}  // namespace zeq::desktop
