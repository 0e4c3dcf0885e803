/*
 * Backs CancelSignal with a manual-reset Win32 event whose handle native() hands to waiting code;
 * once raised, it stays set for every waiter until clear resets it.
 */
#include <windows.h>

#include "platform/cancel_signal.h"

namespace zeq::platform {
namespace {

HANDLE as_handle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

CancelSignal::CancelSignal() {
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    native_ = event == nullptr ? kNone : reinterpret_cast<intptr_t>(event);
}

CancelSignal::~CancelSignal() {
    if (native_ != kNone) {
        CloseHandle(as_handle(native_));
    }
}

void CancelSignal::raise() {
    if (native_ != kNone) {
        SetEvent(as_handle(native_));
    }
}

void CancelSignal::clear() {
    if (native_ != kNone) {
        ResetEvent(as_handle(native_));
    }
}

bool CancelSignal::raised() const {
    // A signal whose event could not be created always reads as raised.
    return native_ == kNone || WaitForSingleObject(as_handle(native_), 0) == WAIT_OBJECT_0;
}

}  // namespace zeq::platform
