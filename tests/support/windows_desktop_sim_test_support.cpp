/*
 * Windows side of the desktop simulator test helpers: it finds the simulator executable, gives
 * each test a private temporary folder and pipe endpoint, starts and stops the simulator with its
 * output sent to a log file, and offers a raw pipe client. SimProcess owns its process and thread
 * handles through Impl, which exists only after a successful start(). RawClient keeps its handle
 * as an intptr_t that is -1 while closed. Connecting and reading poll every kPollStep instead of
 * blocking, so these calls return once their deadline has passed.
 */
#include <windows.h>

#include <filesystem>
#include <thread>

#include "desktop/identifier.h"
#include "platform/pipe_names.h"
#include "desktop_sim_test_support.h"

namespace zeq::desktop_sim::testing {
namespace {

// How often the waits below look again; every wait also has a deadline.
constexpr auto kPollStep = std::chrono::milliseconds(5);

// The first call only measures the UTF-16 length and the second fills the string. For example, "é"
// (two UTF-8 bytes) gives one wchar_t, and a measured size of zero or less gives an empty string.
std::wstring widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    }
    return wide;
}

// One argument for CreateProcessW's command line, quoted the way the C
// runtime splits it again.
std::wstring quote_argument(const std::wstring& arg) {
    // An argument with no space, tab or quote passes unchanged. An empty argument still gets
    // quotes, so it survives as a separate argument.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    size_t backslashes = 0;
    // Backslashes are counted and written only once the next character is known. Before a quote
    // they are doubled and one more escapes the quote, so a\"b becomes "a\\\"b". Elsewhere they
    // stay literal.
    for (wchar_t ch : arg) {
        if (ch == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += ch;
    }
    // Trailing backslashes are doubled so they do not escape the closing quote: "my dir\" becomes
    // "my dir\\".
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

HANDLE as_handle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

// Expects the test executable's folder to have a sibling bin folder, so build\tests\x.exe gives
// build\bin\zeq-desktop-sim.exe.
std::string sim_program_path() {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD size = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    const std::filesystem::path self(std::wstring(buffer, size));
    return (self.parent_path().parent_path() / "bin" / "zeq-desktop-sim.exe").u8string();
}

// The folder and the endpoint share one generated identifier. If the temporary path or the folder
// cannot be made, both stay empty. create_directory also returns false for a folder that already
// exists.
PrivateArea::PrivateArea() {
    const std::string id = zeq::desktop::generate_identifier();
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error) / ("zeq-desktop-sim-test-" + id);
    if (!error && std::filesystem::create_directory(folder, error)) {
        folder_ = folder.u8string();
        endpoint_ = "zeq-desktop-sim-test-" + id;
    }
}

PrivateArea::~PrivateArea() {
    // Only a folder this constructor created is removed.
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::u8path(folder_), ignored);
    }
}

std::string PrivateArea::file(const std::string& name) const {
    return (std::filesystem::u8path(folder_) / name).u8string();
}

struct SimProcess::Impl {
    PROCESS_INFORMATION info{};
};

SimProcess::~SimProcess() {
    // A simulator that is still running is killed with exit code 1 and given up to 10 seconds to
    // end before its handles are closed.
    if (running()) {
        TerminateProcess(impl_->info.hProcess, 1);
        WaitForSingleObject(impl_->info.hProcess, 10000);
    }
    if (impl_ != nullptr) {
        CloseHandle(impl_->info.hProcess);
        CloseHandle(impl_->info.hThread);
    }
    delete impl_;
}

bool SimProcess::start(const Launch& launch, std::string& error) {
    std::wstring command_line = quote_argument(widen(launch.program));
    for (const auto& arg : launch.args) {
        command_line += L" " + quote_argument(widen(arg));
    }
    // The variables are set in this process and reach the child because no separate environment
    // block is passed. They stay set after start() returns.
    for (const auto& pair : launch.env) {
        SetEnvironmentVariableW(widen(pair.first).c_str(), widen(pair.second).c_str());
    }
    // The log handle is made inheritable, and bInheritHandles is TRUE, so the child gets it as
    // stdout and stderr.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE log = CreateFileW(widen(launch.log_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        error = "cannot open " + launch.log_path;
        return false;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = log;
    startup.hStdError = log;
    auto* impl = new Impl;
    const std::wstring folder = widen(launch.working_folder);
    // The command line is passed as a writable buffer because CreateProcessW may change it. An
    // empty working folder leaves the child in this process's current folder.
    const BOOL ok = CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                   folder.empty() ? nullptr : folder.c_str(), &startup, &impl->info);
    // Read before CloseHandle, which could otherwise overwrite the error code.
    const DWORD code = GetLastError();
    // The child holds its own copy of the log handle, so the parent's copy is no longer needed.
    CloseHandle(log);
    if (!ok) {
        delete impl;
        error = "CreateProcessW failed with error " + std::to_string(code);
        return false;
    }
    impl_ = impl;
    return true;
}

bool SimProcess::running() const {
    // A zero-time wait gives WAIT_TIMEOUT only while the process is alive. Before start() this
    // returns false.
    return impl_ != nullptr && WaitForSingleObject(impl_->info.hProcess, 0) == WAIT_TIMEOUT;
}

// Returns false when nothing was started or the process outlives the timeout; exit_code is left
// untouched in both cases.
bool SimProcess::wait_exit(int timeout_ms, int& exit_code) {
    if (impl_ == nullptr ||
        WaitForSingleObject(impl_->info.hProcess, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
        return false;
    }
    DWORD code = 0;
    GetExitCodeProcess(impl_->info.hProcess, &code);
    exit_code = static_cast<int>(code);
    return true;
}

bool SimProcess::stop(int timeout_ms, int& exit_code) {
    if (impl_ == nullptr) {
        return false;
    }
    // A process that had already ended keeps its own exit code, because TerminateProcess does not
    // change it.
    TerminateProcess(impl_->info.hProcess, 0);
    return wait_exit(timeout_ms, exit_code);
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
    if (handle_ != -1) {
        CloseHandle(as_handle(handle_));
        handle_ = -1;
    }
}

bool RawClient::connect(const std::string& endpoint, int timeout_ms) {
    close();
    const std::wstring name = widen(zeq::platform::windows_pipe_name(endpoint));
    const int64_t deadline = now_ms() + timeout_ms;
    // Every failure is retried, including a pipe that the server has not created yet. At least one
    // attempt is made even with a zero timeout.
    for (;;) {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            handle_ = reinterpret_cast<intptr_t>(pipe);
            return true;
        }
        if (now_ms() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

bool RawClient::write(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    // WriteFile may take fewer bytes than asked, so the loop continues from where it stopped. An
    // empty buffer returns true while the handle is open.
    while (handle_ != -1 && sent < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(as_handle(handle_), bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), &written,
                       nullptr)) {
            return false;
        }
        sent += written;
    }
    return handle_ != -1;
}

RawClient::Read RawClient::read_exact(uint8_t* out, size_t size, int64_t deadline_ms) {
    size_t got = 0;
    while (got < size) {
        if (handle_ == -1) {
            return Read::failed;
        }
        DWORD available = 0;
        // Peeking first means ReadFile below never blocks: it asks for at most the bytes already
        // waiting.
        if (!PeekNamedPipe(as_handle(handle_), nullptr, 0, nullptr, &available, nullptr)) {
            const DWORD code = GetLastError();
            // A broken or unconnected pipe means the server hung up, which is reported as closed
            // instead of failed.
            return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED ? Read::closed : Read::failed;
        }
        if (available == 0) {
            if (now_ms() > deadline_ms) {
                // Bytes read before the timeout stay in out and are consumed from the pipe.
                return Read::timeout;
            }
            std::this_thread::sleep_for(kPollStep);
            continue;
        }
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(size - got, available));
        if (!ReadFile(as_handle(handle_), out + got, want, &n, nullptr)) {
            return GetLastError() == ERROR_BROKEN_PIPE ? Read::closed : Read::failed;
        }
        got += n;
    }
    // A size of 0 reaches here at once.
    return Read::frame;
}

}  // namespace zeq::desktop_sim::testing
