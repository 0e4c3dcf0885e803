/*
 * Serves the metrics HTTP exchange on non-blocking TCP sockets watched by the shared event loop.
 * The owner passes each event for the listener key or a client key to handle(). Accepted
 * connections go into clients_ under keys counted up from first_client_key. Each client reads
 * until its head parses, builds its whole answer once, writes it (waiting for EPOLLOUT when the
 * socket is full), shuts its write side and waits for the peer to close. A client that never
 * closes is removed only by enforce_deadlines(), which the owner has to call.
 */
#include "relay/posix_metrics_endpoint.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "relay/http_request.h"
#include "relay/posix_sockets.h"
#include "relay/steady_clock.h"

namespace zeq::relay {
namespace {

// Exchanges at once; more are closed as soon as they are accepted.
constexpr size_t kMaxClients = 16;
// The whole exchange, from accept to the last byte of the answer.
constexpr int64_t kExchangeMs = 5000;
// After the answer, how long the peer may take to close its side.
constexpr int64_t kLingerMs = 1000;
// Bounded so a burst of connections yields to other events; the level-triggered listener is
// reported again while more wait.
constexpr int kAcceptsPerWake = 16;
constexpr size_t kReadChunk = 4096;
// Per wake-up, so that a peer that keeps sending cannot hold the loop.
constexpr int kReadsPerWake = 16;

}  // namespace

// Client keys count up from first_client_key, one per accepted connection, and are never reused.
MetricsEndpoint::MetricsEndpoint(PosixEventLoop& loop, uint64_t listener_key, uint64_t first_client_key, Source source)
    : loop_(loop),
      listener_key_(listener_key),
      first_client_key_(first_client_key),
      next_key_(first_client_key),
      source_(std::move(source)) {}

MetricsEndpoint::~MetricsEndpoint() {
    for (auto& entry : clients_) {
        ::close(entry.second.fd);
    }
    if (listener_fd_ >= 0) {
        ::close(listener_fd_);
    }
}

bool MetricsEndpoint::open(const std::string& address, uint16_t port, std::string& local, std::string& error) {
    BoundSocket bound;
    if (!open_tcp_listener(address, port, bound, error)) {
        error = "metrics: " + error;
        return false;
    }
    listener_fd_ = bound.fd;
    // On failure listener_fd_ keeps the socket, and the destructor closes it.
    if (!loop_.add(listener_fd_, EPOLLIN, listener_key_)) {
        error = "metrics: cannot watch the listener";
        return false;
    }
    local = bound.local;
    return true;
}

void MetricsEndpoint::handle(uint64_t key, uint32_t events) {
    if (key == listener_key_) {
        accept_clients();
        return;
    }
    const auto found = clients_.find(key);
    // A key whose client was already closed is ignored.
    if (found == clients_.end()) {
        return;
    }
    Client& client = found->second;
    // Pending output goes first. Writing may close the client, so the map is checked again before
    // `client` is used to read.
    if ((events & EPOLLOUT) != 0 && client.answered) {
        write_answer(key, client);
        if (clients_.count(key) == 0) {
            return;
        }
    }
    // Hang-up and error go through read_request, where recv returns end of stream or an error and
    // the client is closed.
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        read_request(key, client);
    }
}

void MetricsEndpoint::accept_clients() {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        const int fd = ::accept4(listener_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // Over the limit the connection is still accepted and closed at once, so it does not wait
        // in the backlog.
        if (clients_.size() >= kMaxClients) {
            ::close(fd);
            continue;
        }
        const uint64_t key = next_key_++;
        if (!loop_.add(fd, EPOLLIN, key)) {
            ::close(fd);
            continue;
        }
        Client client;
        client.fd = fd;
        // The whole exchange must end within kExchangeMs of the accept.
        client.deadline_ms = steady_now_ms() + kExchangeMs;
        clients_.emplace(key, std::move(client));
    }
}

void MetricsEndpoint::read_request(uint64_t key, Client& client) {
    char chunk[kReadChunk];
    // Bounded reads per wake-up; level-triggered epoll reports the socket again if data remains.
    for (int reads = 0; reads < kReadsPerWake; ++reads) {
        const ssize_t got = ::recv(client.fd, chunk, sizeof chunk, 0);
        if (got == 0) {
            // The peer is done: an answer still on its way goes out first.
            if (!client.answered || client.written >= client.output.size()) {
                close_client(key);
            }
            return;
        }
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                close_client(key);
            }
            return;
        }
        // After the answer, reading only drains the socket until the peer closes.
        if (client.answered) {
            continue;  // what comes after the head is not looked at
        }
        client.input.append(chunk, static_cast<size_t>(got));
        HttpRequestHead head;
        // The whole buffered input is parsed again after each chunk, so a head split across reads
        // is seen once its last piece arrives.
        const HttpHeadStatus status = parse_http_request_head(client.input.data(), client.input.size(), head);
        if (status == HttpHeadStatus::incomplete) {
            continue;
        }
        client.answered = true;
        // The input is released once the answer is decided; later bytes are never kept.
        client.input.clear();
        client.input.shrink_to_fit();
        const HttpAnswer reply = status == HttpHeadStatus::complete
                                     ? answer_metrics_request(head, source_.ready(), source_.metrics)
                                     : answer_bad_request(status);
        // Only a HEAD request leaves the body out.
        client.output = http_response_bytes(reply, head.method != "HEAD");
        write_answer(key, client);
        if (clients_.count(key) == 0) {
            return;
        }
    }
}

void MetricsEndpoint::write_answer(uint64_t key, Client& client) {
    while (client.written < client.output.size()) {
        const ssize_t sent = ::send(client.fd, client.output.data() + client.written,
                                    client.output.size() - client.written, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The socket is full: adding EPOLLOUT makes handle() resume here when it drains.
                loop_.modify(client.fd, EPOLLIN | EPOLLOUT, key);
                return;
            }
            if (errno == EINTR) {
                continue;
            }
            // Any other error closes the client.
            close_client(key);
            return;
        }
        client.written += static_cast<size_t>(sent);
    }
    if (!client.write_shut) {
        // Shutting our side first lets the peer read the answer to its end
        // even when it is still sending; it closes, or the linger ends.
        ::shutdown(client.fd, SHUT_WR);
        client.write_shut = true;
        // The linger can only shorten the deadline: with 5000 ms left it becomes now plus 1000,
        // while 300 ms left stays 300.
        client.deadline_ms = std::min(client.deadline_ms, steady_now_ms() + kLingerMs);
        // EPOLLOUT is dropped again, or the level-triggered loop would keep reporting a writable
        // socket.
        loop_.modify(client.fd, EPOLLIN, key);
    }
}

void MetricsEndpoint::close_client(uint64_t key) {
    const auto found = clients_.find(key);
    if (found == clients_.end()) {
        return;
    }
    // Removed from the loop before close, while the descriptor is still valid.
    loop_.remove(found->second.fd);
    ::close(found->second.fd);
    clients_.erase(found);
}

void MetricsEndpoint::enforce_deadlines(int64_t now) {
    // The iterator moves on before close_client erases the current entry, so erasing never
    // invalidates it.
    for (auto it = clients_.begin(); it != clients_.end();) {
        const uint64_t key = it->first;
        // Example: a deadline of 12000 is late at now 12000 and at any later time.
        const bool late = now >= it->second.deadline_ms;
        ++it;
        if (late) {
            close_client(key);
        }
    }
}

}  // namespace zeq::relay
