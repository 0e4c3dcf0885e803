/*
 * Builds CancelSignal on a non-blocking eventfd: raising adds to its counter, clearing reads the
 * counter back to zero, and the signal counts as raised while that counter makes the fd readable.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/cancel_signal.h"

namespace zeq::platform {

CancelSignal::CancelSignal() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    native_ = fd < 0 ? kNone : fd;
}

CancelSignal::~CancelSignal() {
    if (native_ != kNone) {
        ::close(static_cast<int>(native_));
    }
}

void CancelSignal::raise() {
    // Non-blocking: a counter that is already high just stays raised.
    if (native_ != kNone) {
        ::eventfd_write(static_cast<int>(native_), 1);
    }
}

void CancelSignal::clear() {
    if (native_ != kNone) {
        eventfd_t count = 0;
        ::eventfd_read(static_cast<int>(native_), &count);  // EAGAIN when not raised
    }
}

bool CancelSignal::raised() const {
    if (native_ == kNone) {
        return true;
    }
    // A poll with zero time-out only probes; a nonzero counter makes the eventfd readable without
    // consuming it.
    pollfd probe{static_cast<int>(native_), POLLIN, 0};
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & POLLIN) != 0;
}

}  // namespace zeq::platform
