#pragma once

// The server end of a named pipe for the transport tests: byte mode, one
// instance, overlapped, and every wait bounded so that a broken transport
// fails a test instead of hanging it.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zeq::test {

inline constexpr DWORD kServerWaitMs = 10000;

class TestPipeServer {
public:
    // Listens on `path` (a full \\.\pipe\ name). `buffer_bytes` is the
    // pipe's buffer in each direction.
    explicit TestPipeServer(const std::wstring& path, DWORD buffer_bytes = 64 * 1024)
        : pipe_(CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buffer_bytes, buffer_bytes, 0,
                                 nullptr)) {}
    ~TestPipeServer() { close(); }
    TestPipeServer(const TestPipeServer&) = delete;
    TestPipeServer& operator=(const TestPipeServer&) = delete;

    bool listening() const { return pipe_ != INVALID_HANDLE_VALUE; }

    // Waits until a client has opened the pipe.
    bool accept(DWORD timeout_ms = kServerWaitMs) {
        Request request;
        if (ConnectNamedPipe(pipe_, &request.overlapped)) {
            return true;
        }
        const DWORD code = GetLastError();
        if (code == ERROR_PIPE_CONNECTED) {
            return true;
        }
        DWORD transferred = 0;
        return code == ERROR_IO_PENDING && finish(request, transferred, timeout_ms);
    }

    // Writes all of `data`; false when the client does not take it in time.
    bool write(const void* data, size_t size, DWORD timeout_ms = kServerWaitMs) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        while (size > 0) {
            Request request;
            DWORD transferred = 0;
            if (!WriteFile(pipe_, bytes, static_cast<DWORD>(size), nullptr, &request.overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                return false;
            }
            if (!finish(request, transferred, timeout_ms) || transferred == 0) {
                return false;
            }
            bytes += transferred;
            size -= transferred;
        }
        return true;
    }

    // Reads exactly `size` bytes; false on time-out or when the client is gone.
    bool read(void* data, size_t size, DWORD timeout_ms = kServerWaitMs) {
        auto* bytes = static_cast<uint8_t*>(data);
        while (size > 0) {
            Request request;
            DWORD transferred = 0;
            if (!ReadFile(pipe_, bytes, static_cast<DWORD>(size), nullptr, &request.overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                return false;
            }
            if (!finish(request, transferred, timeout_ms) || transferred == 0) {
                return false;
            }
            bytes += transferred;
            size -= transferred;
        }
        return true;
    }

    // How far this server could act as its client: the impersonation level
    // of the client's token as the server sees it. Needs data from the
    // client to have been read first.
    bool client_impersonation_level(SECURITY_IMPERSONATION_LEVEL& level) {
        if (!ImpersonateNamedPipeClient(pipe_)) {
            return false;
        }
        HANDLE token = nullptr;
        bool known = false;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            DWORD size = 0;
            known = GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size) != FALSE;
            CloseHandle(token);
        }
        RevertToSelf();
        return known;
    }

    // Ends the connection without closing the pipe instance.
    void disconnect() { DisconnectNamedPipe(pipe_); }

    // Closes the server end; the client sees a broken pipe.
    void close() {
        if (pipe_ != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe_);
            pipe_ = INVALID_HANDLE_VALUE;
        }
    }

private:
    struct Request {
        Request() { overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
        ~Request() { CloseHandle(overlapped.hEvent); }
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;
        OVERLAPPED overlapped{};
    };

    // Waits for one request; on time-out it is aborted and false returned.
    bool finish(Request& request, DWORD& transferred, DWORD timeout_ms) {
        if (WaitForSingleObject(request.overlapped.hEvent, timeout_ms) != WAIT_OBJECT_0) {
            CancelIoEx(pipe_, &request.overlapped);
            WaitForSingleObject(request.overlapped.hEvent, INFINITE);
            return false;
        }
        return GetOverlappedResult(pipe_, &request.overlapped, &transferred, FALSE) != FALSE;
    }

    HANDLE pipe_;
};

// \\.\pipe\<name>
inline std::wstring full_pipe_path(const std::wstring& name) { return L"\\\\.\\pipe\\" + name; }

}  // namespace zeq::test
