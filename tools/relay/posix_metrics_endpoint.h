#pragma once

// The relay's HTTP endpoint for operators (/metrics, /healthz, /readyz) on a
// socket of its own, served by the relay's own epoll loop: every read and
// write is non-blocking, a request head is bounded (http_request.h), each
// exchange has a deadline and only a few run at once, so that no scraper,
// slow or hostile, can hold up the forwarding of rooms.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "relay/posix_event_loop.h"

namespace zeq::relay {

class MetricsEndpoint {
public:
    struct Source {
        std::function<bool()> ready;
        std::function<std::string()> metrics;
    };

    // Keys: `listener_key` for the listener, `first_client_key` and up for
    // the exchanges; neither range may meet the loop's other keys.
    MetricsEndpoint(PosixEventLoop& loop, uint64_t listener_key, uint64_t first_client_key, Source source);
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Binds and listens; `local` is "ADDRESS:PORT" as bound.
    bool open(const std::string& address, uint16_t port, std::string& local, std::string& error);

    bool owns(uint64_t key) const { return key == listener_key_ || key >= first_client_key_; }
    void handle(uint64_t key, uint32_t events);
    // Ends exchanges past their deadline.
    void enforce_deadlines(int64_t now_ms);

private:
    struct Client {
        int fd = -1;
        std::string input;
        std::string output;
        size_t written = 0;
        bool answered = false;  // input is no longer looked at
        bool write_shut = false;
        int64_t deadline_ms = 0;
    };

    void accept_clients();
    void read_request(uint64_t key, Client& client);
    void answer(uint64_t key, Client& client);
    void write_answer(uint64_t key, Client& client);
    void close_client(uint64_t key);

    PosixEventLoop& loop_;
    uint64_t listener_key_;
    uint64_t first_client_key_;
    uint64_t next_key_;
    Source source_;
    int listener_fd_ = -1;
    std::map<uint64_t, Client> clients_;
};

}  // namespace zeq::relay
