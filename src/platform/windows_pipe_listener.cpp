#include "platform/pipe_names.h"
#include "platform/windows_pipe_server_state.h"
#include "platform/windows_wide_text.h"

namespace zeq::platform {
namespace {

constexpr DWORD kPipeBufferBytes = 64 * 1024;

// A new instance of the pipe. The first one insists on being first, so that
// a name that another process already serves is never shared.
HANDLE create_instance(const std::wstring& name, bool first) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) {
        open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    }
    return CreateNamedPipeW(name.c_str(), open_mode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, nullptr);
}

std::string create_error(const std::string& name, DWORD code) {
    return "cannot create pipe " + name + " (error " + std::to_string(code) + ")";
}

// True when some process serves the pipe already: an instance is waiting, or
// every instance is busy (the wait times out). Only a missing pipe fails otherwise.
bool is_served(const std::wstring& name) {
    return WaitNamedPipeW(name.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT;
}

}  // namespace

PipeListener::PipeListener() : state_(std::make_unique<State>()) {}

PipeListener::~PipeListener() { close(); }

bool PipeListener::listen(const std::string& endpoint, std::string& error) {
    close();
    name_ = windows_pipe_name(endpoint);
    state_->name = utf8_to_wide(name_);
    if (state_->name.empty()) {
        error = "pipe name \"" + name_ + "\" is not valid UTF-8";
        return false;
    }
    // The first-instance flag makes this race-free on Windows; asking first
    // also gives a clear message, and covers systems that ignore the flag.
    if (is_served(state_->name)) {
        error = name_ + " is already being served by another process";
        return false;
    }
    state_->pipe = create_instance(state_->name, true);
    if (state_->pipe == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        error = create_error(name_, code);
        if (code == ERROR_ACCESS_DENIED) {
            error += ": another process serves it already";
        }
        return false;
    }
    state_->create_error.clear();
    return true;
}

AcceptResult PipeListener::accept(int timeout_ms, const CancelSignal* stop, std::unique_ptr<PipeStream>& client,
                                  std::string& error) {
    client.reset();
    State& s = *state_;
    if (s.pipe == INVALID_HANDLE_VALUE || s.connect_event.get() == nullptr) {
        error = s.create_error.empty() ? "not listening" : s.create_error;
        return AcceptResult::failed;
    }
    if (!s.connect_pending) {
        s.connect_request = OVERLAPPED{};
        s.connect_request.hEvent = s.connect_event.get();
        ResetEvent(s.connect_event.get());
        if (!ConnectNamedPipe(s.pipe, &s.connect_request)) {
            const DWORD code = GetLastError();
            if (code == ERROR_IO_PENDING) {
                s.connect_pending = true;
            } else if (code != ERROR_PIPE_CONNECTED) {
                DisconnectNamedPipe(s.pipe);  // ERROR_NO_DATA: the client came and went already
                return AcceptResult::retry;
            }
        }
    }
    if (s.connect_pending) {
        const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
        HANDLE waits[2] = {s.connect_event.get(), stop == nullptr ? nullptr : reinterpret_cast<HANDLE>(stop->native())};
        const DWORD woke = WaitForMultipleObjects(stop == nullptr ? 1 : 2, waits, FALSE, wait);
        // Unless it completed, the request stays pending for the next call.
        if (woke == WAIT_TIMEOUT) {
            return AcceptResult::timed_out;
        }
        if (woke == WAIT_OBJECT_0 + 1) {
            return AcceptResult::stopped;
        }
        if (woke != WAIT_OBJECT_0) {
            error = "waiting for a client of " + name_ + " failed (error " + std::to_string(GetLastError()) + ")";
            return AcceptResult::failed;
        }
        s.connect_pending = false;
        DWORD ignored = 0;
        if (!GetOverlappedResult(s.pipe, &s.connect_request, &ignored, FALSE)) {
            DisconnectNamedPipe(s.pipe);
            return AcceptResult::retry;
        }
    }
    // Hand this instance over and make the next one for the next client.
    auto stream_state = std::make_unique<PipeStream::State>();
    stream_state->pipe = s.pipe;
    client = std::make_unique<PipeStream>(std::move(stream_state), stop);
    s.pipe = create_instance(s.name, false);
    if (s.pipe == INVALID_HANDLE_VALUE) {
        s.create_error = create_error(name_, GetLastError());
    }
    return AcceptResult::accepted;
}

bool PipeListener::close() {
    State& s = *state_;
    if (s.pipe != INVALID_HANDLE_VALUE) {
        if (s.connect_pending) {
            CancelIoEx(s.pipe, &s.connect_request);
            DWORD ignored = 0;
            GetOverlappedResult(s.pipe, &s.connect_request, &ignored, TRUE);
            s.connect_pending = false;
        }
        CloseHandle(s.pipe);
        s.pipe = INVALID_HANDLE_VALUE;
    }
    s.create_error.clear();
    return false;  // a named pipe leaves nothing behind
}

}  // namespace zeq::platform
