#pragma once

// A Win32 handle closed when it goes out of scope.

#include <windows.h>

namespace zeq::platform {

class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~OwnedHandle() {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    HANDLE get() const { return handle_; }
    // For functions that hand out a handle through a pointer.
    HANDLE* out() { return &handle_; }

private:
    HANDLE handle_;
};

// The event of one overlapped request: manual reset, not signalled.
inline OwnedHandle make_request_event() { return OwnedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

}  // namespace zeq::platform
