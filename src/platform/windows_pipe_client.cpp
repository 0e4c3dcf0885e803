/*
 * Opens the client end of a named pipe and keeps it only when the serving process runs as the same
 * user, mapping each outcome to a PipeOpenStatus. Both the open and the wait for a free instance
 * build the name through wide_pipe_name, so both address the same pipe.
 */
#include <windows.h>

#include "platform/pipe_client.h"
#include "platform/pipe_names.h"
#include "platform/windows_pipe_client.h"
#include "platform/windows_pipe_owner.h"
#include "platform/windows_wide_text.h"

namespace zeq::platform {
namespace {

PipeOpenResult failure(PipeOpenStatus status, DWORD code) {
    PipeOpenResult result;
    result.status = status;
    result.error_code = code;
    return result;
}

}  // namespace

std::wstring wide_pipe_name(const std::string& endpoint, PipeNameText text) {
    if (text == PipeNameText::lenient) {
        return utf8_to_wide_lenient(windows_pipe_name(endpoint));
    }
    // In strict mode, an endpoint that fails to convert is replaced by an empty one, so the name
    // is built from nothing but the prefix.
    const std::string usable = utf8_to_wide(endpoint).empty() ? std::string() : endpoint;
    return utf8_to_wide(windows_pipe_name(usable));
}

void wait_for_pipe_instance(const std::string& endpoint, PipeNameText text, int timeout_ms) {
    // The return value is ignored, so a timeout and a missing pipe look alike here; the open that
    // follows tells them apart.
    WaitNamedPipeW(wide_pipe_name(endpoint, text).c_str(), static_cast<DWORD>(timeout_ms));
}

PipeOpenResult open_pipe_client(const std::string& endpoint, PipeNameText text) {
    // Overlapped, so that every wait can be bounded and cancelled.
    // SECURITY_IDENTIFICATION: whoever serves this pipe may learn who we
    // are but must never be able to impersonate the game's user.
    const HANDLE pipe = CreateFileW(
        wide_pipe_name(endpoint, text).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // ERROR_FILE_NOT_FOUND means no server has created the pipe; ERROR_PIPE_BUSY means it
        // exists but every instance is taken.
        if (code == ERROR_FILE_NOT_FOUND) {
            return failure(PipeOpenStatus::missing, code);
        }
        return failure(code == ERROR_PIPE_BUSY ? PipeOpenStatus::busy : PipeOpenStatus::failed, code);
    }

    const PipeServerCheck server = check_pipe_server(pipe);
    if (server.verdict != PipeServerVerdict::ours) {
        // The handle is closed before anything is written, so a foreign or unknown server receives
        // nothing; both SID texts go back for the message.
        CloseHandle(pipe);
        PipeOpenResult result =
            failure(server.verdict == PipeServerVerdict::foreign ? PipeOpenStatus::foreign : PipeOpenStatus::unverified,
                    server.error_code);
        result.server_user = server.server_user;
        result.own_user = server.own_user;
        return result;
    }
    PipeOpenResult result;
    result.status = PipeOpenStatus::opened;
    result.handle = reinterpret_cast<intptr_t>(pipe);
    return result;
}

}  // namespace zeq::platform
