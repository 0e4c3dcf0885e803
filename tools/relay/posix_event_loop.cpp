#include "relay/posix_event_loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zeq::relay {
namespace {

// The signalfd's key; connection keys never take this value.
constexpr uint64_t kSignalKey = ~uint64_t{0};
constexpr int kMaxEventsPerWait = 256;

}  // namespace

PosixEventLoop::~PosixEventLoop() {
    if (signal_fd_ >= 0) {
        ::close(signal_fd_);
    }
    if (epoll_fd_ >= 0) {
        ::close(epoll_fd_);
    }
}

bool PosixEventLoop::open(std::string& error) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        error = std::string("epoll_create1 failed: ") + std::strerror(errno);
        return false;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A signal ignored at exec would never become pending, so the loop could
    // not see it: give both their default disposition before blocking them.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // A log reader that goes away must not end the relay: writes to it fail
    // instead (sockets are written with MSG_NOSIGNAL anyway).
    ::signal(SIGPIPE, SIG_IGN);
    if (::sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        error = std::string("sigprocmask failed: ") + std::strerror(errno);
        return false;
    }
    signal_fd_ = ::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ < 0 || !add(signal_fd_, EPOLLIN, kSignalKey)) {
        error = std::string("signalfd failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool PosixEventLoop::add(int fd, uint32_t events, uint64_t key) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool PosixEventLoop::modify(int fd, uint32_t events, uint64_t key) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void PosixEventLoop::remove(int fd) {
    epoll_event unused{};
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &unused);
}

bool PosixEventLoop::wait(int timeout_ms, std::vector<Event>& events) {
    events.clear();
    epoll_event ready[kMaxEventsPerWait];
    const int count = ::epoll_wait(epoll_fd_, ready, kMaxEventsPerWait, timeout_ms);
    if (count < 0) {
        return errno == EINTR;
    }
    for (int i = 0; i < count; ++i) {
        if (ready[i].data.u64 == kSignalKey) {
            signalfd_siginfo info{};
            while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGINT) {
                    interrupted_ = true;
                } else if (terminate_requests_ < 2) {
                    ++terminate_requests_;
                }
            }
            continue;
        }
        events.push_back({ready[i].data.u64, ready[i].events});
    }
    return true;
}

}  // namespace zeq::relay
