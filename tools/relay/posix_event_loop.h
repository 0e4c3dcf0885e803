#pragma once

// epoll with SIGINT and SIGTERM delivered through a signalfd, so that a stop
// request is one more event of the loop rather than an interrupted call.

#include <cstdint>
#include <string>
#include <vector>

namespace zeq::relay {

class PosixEventLoop {
public:
    struct Event {
        uint64_t key = 0;
        uint32_t events = 0;
    };

    PosixEventLoop() = default;
    ~PosixEventLoop();
    PosixEventLoop(const PosixEventLoop&) = delete;
    PosixEventLoop& operator=(const PosixEventLoop&) = delete;

    // Blocks SIGINT and SIGTERM for the process and starts watching them.
    bool open(std::string& error);

    // Level-triggered interest in `fd`; events come back with `key`.
    bool add(int fd, uint32_t events, uint64_t key);
    bool modify(int fd, uint32_t events, uint64_t key);
    void remove(int fd);

    // Waits up to `timeout_ms` and replaces `events` with what is ready. A
    // stop signal is consumed here and counted below. False on an error the
    // loop cannot go on from.
    bool wait(int timeout_ms, std::vector<Event>& events);
    int terminate_requests() const { return terminate_requests_; }  // SIGTERMs so far
    bool interrupted() const { return interrupted_; }               // a SIGINT came

private:
    int epoll_fd_ = -1;
    int signal_fd_ = -1;
    int terminate_requests_ = 0;
    bool interrupted_ = false;
};

}  // namespace zeq::relay
