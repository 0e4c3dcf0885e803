#pragma once

#include <cstdint>

namespace zeq::platform {

// A flag that one thread raises to stop another thread's pipe waits. It can
// be waited on together with a pipe: a manual-reset event on Windows, an
// eventfd on POSIX. Raising and testing are safe from any thread.
class CancelSignal {
public:
    CancelSignal();
    ~CancelSignal();
    CancelSignal(const CancelSignal&) = delete;
    CancelSignal& operator=(const CancelSignal&) = delete;

    void raise();
    void clear();
    bool raised() const;
    // False when the system could not create the signal; every wait then
    // counts as cancelled, so nothing can block unstoppably.
    bool usable() const { return native_ != kNone; }

    // The event HANDLE (Windows) or eventfd (POSIX), for the platform pipe code.
    intptr_t native() const { return native_; }

    static constexpr intptr_t kNone = -1;

private:
    intptr_t native_ = kNone;
};

}  // namespace zeq::platform
