#include <windows.h>


#include "platform/pipe_names.h"
#include "desktop_sim/connection_threads.h"
#include "desktop_sim/sim_log.h"
#include "desktop_sim/sim_server.h"
#include "desktop_sim/windows_pipe_connection.h"
#include "desktop_sim/windows_stop.h"

namespace zeq::desktop_sim {
namespace {

constexpr DWORD kPipeBufferBytes = 64 * 1024;

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        &wide[0], size);
    return wide;
}

// A new instance of the pipe. The first one insists on being first, so that
// the simulator never shares a name that another process already serves.
HANDLE create_instance(const std::wstring& name, bool first) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) {
        open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    }
    return CreateNamedPipeW(name.c_str(), open_mode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0,
                            nullptr);
}

// True when some process serves the pipe already: an instance is waiting, or
// every instance is busy (the wait times out). Only a missing pipe fails otherwise.
bool is_served(const std::wstring& name) {
    return WaitNamedPipeW(name.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT;
}

enum class WaitOutcome { connected, stopped, failed };

WaitOutcome wait_for_client(HANDLE pipe) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        return WaitOutcome::failed;
    }
    WaitOutcome outcome = WaitOutcome::connected;
    if (!ConnectNamedPipe(pipe, &overlapped)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            HANDLE waits[2] = {overlapped.hEvent, stop_event()};
            const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            DWORD ignored = 0;
            if (woke != WAIT_OBJECT_0) {
                CancelIoEx(pipe, &overlapped);
                GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
                outcome = woke == WAIT_OBJECT_0 + 1 ? WaitOutcome::stopped : WaitOutcome::failed;
            } else if (!GetOverlappedResult(pipe, &overlapped, &ignored, FALSE)) {
                outcome = WaitOutcome::failed;
            }
        } else if (error != ERROR_PIPE_CONNECTED) {
            // ERROR_NO_DATA: the client came and went already.
            outcome = WaitOutcome::failed;
        }
    }
    CloseHandle(overlapped.hEvent);
    return outcome;
}

}  // namespace

bool run_sim_server(const std::string& endpoint, const SimShared& shared, std::string& error) {
    const std::string name = zeq::platform::windows_pipe_name(endpoint);
    const std::wstring wide_name = widen(name);
    if (wide_name.empty()) {
        error = "pipe name \"" + name + "\" is not valid UTF-8";
        return false;
    }

    // The first-instance flag below makes this race-free on Windows; asking
    // first also gives a clear message, and covers systems that ignore the flag.
    if (is_served(wide_name)) {
        error = name + " is already being served by another process";
        return false;
    }

    ConnectionThreads threads;
    int64_t accepted = 0;
    bool first = true;
    bool ok = true;
    for (;;) {
        HANDLE pipe = create_instance(wide_name, first);
        if (pipe == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            error = "cannot create pipe " + name + " (error " + std::to_string(code) + ")";
            if (first && code == ERROR_ACCESS_DENIED) {
                error += ": another process serves it already";
            }
            ok = !first;  // once serving, a failure ends the loop like a stop
            if (!first) {
                sim_log(error);
            }
            break;
        }
        if (first) {
            sim_log("serving " + name);
            first = false;
        }
        const WaitOutcome outcome = wait_for_client(pipe);
        if (outcome != WaitOutcome::connected) {
            CloseHandle(pipe);
            if (outcome == WaitOutcome::stopped) {
                sim_log("stop requested");
                break;
            }
            continue;
        }
        const int64_t index = ++accepted;
        sim_log("conn " + std::to_string(index) + ": connected");
        threads.start([pipe, index, &shared]() {
            WindowsPipeConnection connection(pipe, stop_event());
            serve_connection(connection, shared, index);
        });
    }

    request_stop();  // wakes every connection, also when the loop ended on a failure
    threads.join_all();
    return ok;
}

}  // namespace zeq::desktop_sim
