#include "platform/windows_pipe_owner.h"

#include <windows.h>
#include <sddl.h>

#include <cstdint>
#include <vector>

#include "platform/windows_owned_handle.h"

namespace zeq::platform {
namespace {

// The TOKEN_USER block of `process`'s token (the user's SID lives inside
// it). False with the Win32 code in `error`.
bool process_user(HANDLE process, std::vector<uint8_t>& block, DWORD& error) {
    OwnedHandle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, token.out())) {
        error = GetLastError();
        return false;
    }
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER)) {
        error = GetLastError();
        return false;
    }
    block.assign(size, 0);
    if (!GetTokenInformation(token.get(), TokenUser, block.data(), size, &size)) {
        error = GetLastError();
        return false;
    }
    return true;
}

PSID user_sid(std::vector<uint8_t>& block) { return reinterpret_cast<TOKEN_USER*>(block.data())->User.Sid; }

std::string sid_text(PSID sid) {
    LPSTR text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidA(sid, &text)) {
        return std::string();
    }
    std::string result(text);
    LocalFree(text);
    return result;
}

}  // namespace

PipeServerCheck compare_pipe_users(void* server_sid, void* own_sid) {
    PipeServerCheck check;
    if (server_sid == nullptr || own_sid == nullptr || !IsValidSid(server_sid) || !IsValidSid(own_sid)) {
        check.error_code = ERROR_INVALID_SID;
        return check;
    }
    check.server_user = sid_text(server_sid);
    check.own_user = sid_text(own_sid);
    check.verdict = EqualSid(server_sid, own_sid) ? PipeServerVerdict::ours : PipeServerVerdict::foreign;
    return check;
}

std::string own_user_sid_text() {
    std::vector<uint8_t> own;
    DWORD error = 0;
    return process_user(GetCurrentProcess(), own, error) ? sid_text(user_sid(own)) : std::string();
}

PipeServerCheck check_pipe_server(void* pipe) {
    PipeServerCheck check;
    std::vector<uint8_t> own;
    DWORD error = 0;
    if (!process_user(GetCurrentProcess(), own, error)) {
        check.error_code = error;
        return check;
    }
    ULONG server_id = 0;
    if (!GetNamedPipeServerProcessId(static_cast<HANDLE>(pipe), &server_id)) {
        check.error_code = GetLastError();
        return check;
    }
    // A server we may not even query (a service, an elevated process of
    // someone else) is not ours either way; it stays unverified and the
    // caller refuses it all the same.
    OwnedHandle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_id));
    if (server.get() == nullptr) {
        check.error_code = GetLastError();
        return check;
    }
    std::vector<uint8_t> theirs;
    if (!process_user(server.get(), theirs, error)) {
        check.error_code = error;
        return check;
    }
    return compare_pipe_users(user_sid(theirs), user_sid(own));
}

}  // namespace zeq::platform
