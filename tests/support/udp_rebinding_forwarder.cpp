/*
 * Forwards UDP on loopback between a player and the relay's UDP port, and on demand moves the
 * relay-facing side to a fresh socket with a new source port. start opens the inside socket the
 * player sends to, an eventfd that wakes the worker, and the first outbound socket, then runs
 * run() on a thread. run polls all sockets, sends player datagrams out through the newest outbound
 * socket and passes replies back only when they arrive on the newest one, counting arrivals per
 * socket. mutex_ guards the socket list, the counters and the player address, which the thread and
 * the test share.
 */
#include "udp_rebinding_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zeq::relay::testing {
namespace {

// 65536 bytes covers any UDP payload, so no datagram is cut short.
constexpr size_t kDatagramBytes = 65536;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A non-blocking UDP socket on 127.0.0.1 with an ephemeral port; -1 on failure.
int open_loopback_socket(uint16_t& port) {
    // Non-blocking, so the drain loops in run end on EAGAIN instead of blocking.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Port 0 lets the kernel pick; getsockname reads back the port it chose.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

UdpRebindingForwarder::~UdpRebindingForwarder() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // stopping_ is set under the lock and then the wake interrupts poll; the join happens
            // before any descriptor is closed, so the thread never uses a closed one.
            stopping_ = true;
        }
        wake();
        thread_.join();
    }
    for (int fd : outbound_fds_) {
        ::close(fd);
    }
    if (inside_fd_ >= 0) {
        ::close(inside_fd_);
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

bool UdpRebindingForwarder::start(uint16_t relay_udp_port, std::string& error) {
    // Set before the thread starts; run and send_as_player read it without the lock.
    relay_port_ = relay_udp_port;
    inside_fd_ = open_loopback_socket(inside_port_);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inside_fd_ < 0 || wake_fd_ < 0) {
        error = std::string("forwarder sockets: ") + std::strerror(errno);
        return false;
    }
    // Opens the first outbound socket, so outbound_fds_.back() is valid in run and send_as_player.
    if (!rebind(error)) {
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

bool UdpRebindingForwarder::rebind(std::string& error) {
    uint16_t port = 0;
    const int fd = open_loopback_socket(port);
    if (fd < 0) {
        error = std::string("forwarder outbound socket: ") + std::strerror(errno);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both vectors grow together, so outbound_[i] describes outbound_fds_[i].
        outbound_fds_.push_back(fd);
        outbound_.push_back(Outbound{port, 0});
    }
    // Wakes the thread so it rebuilds its poll list with the new socket.
    wake();
    return true;
}

std::vector<UdpRebindingForwarder::Outbound> UdpRebindingForwarder::outbound() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outbound_;
}

size_t UdpRebindingForwarder::forwarded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forwarded_;
}

std::vector<uint8_t> UdpRebindingForwarder::last_forwarded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_forwarded_;
}

void UdpRebindingForwarder::drop_replies(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_to_drop_ = count;
}

bool UdpRebindingForwarder::send_as_player(const std::vector<uint8_t>& datagram) {
    const sockaddr_in relay = loopback(relay_port_);
    std::lock_guard<std::mutex> lock(mutex_);
    // Sends straight to the relay from the newest socket, past the inside socket, so forwarded_
    // does not count it.
    return ::sendto(outbound_fds_.back(), datagram.data(), datagram.size(), 0,
                    reinterpret_cast<const sockaddr*>(&relay), sizeof relay) == static_cast<ssize_t>(datagram.size());
}

void UdpRebindingForwarder::wake() {
    const uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        // The counter is already non-zero: the thread wakes anyway.
    }
}

void UdpRebindingForwarder::run() {
    std::vector<uint8_t> buffer(kDatagramBytes);
    const sockaddr_in relay = loopback(relay_port_);
    for (;;) {
        // Rebuilt on every pass so that sockets added by rebind are watched.
        std::vector<pollfd> watched = {{wake_fd_, POLLIN, 0}, {inside_fd_, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
            for (int fd : outbound_fds_) {
                watched.push_back({fd, POLLIN, 0});
            }
        }
        // EINTR just repeats the loop; any other poll error ends the thread.
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        uint64_t count = 0;
        // A read resets the non-blocking eventfd counter to zero; the next read fails with EAGAIN
        // and ends the loop.
        while (::read(wake_fd_, &count, sizeof count) > 0) {
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Player to relay, always from the newest outbound socket.
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(inside_fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) {
                break;
            }
            const auto* raw = reinterpret_cast<const uint8_t*>(&from);
            // Replies go to whichever address sent to the inside socket most recently.
            player_address_.assign(raw, raw + sizeof from);
            ::sendto(outbound_fds_.back(), buffer.data(), static_cast<size_t>(got), 0,
                     reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
            ++forwarded_;
            last_forwarded_.assign(buffer.data(), buffer.data() + got);
        }
        // Relay to player, only through the newest outbound socket.
        for (size_t i = 0; i < outbound_fds_.size(); ++i) {
            for (;;) {
                const ssize_t got = ::recv(outbound_fds_[i], buffer.data(), buffer.size(), 0);
                if (got < 0) {
                    break;
                }
                ++outbound_[i].received;
                // Older sockets still count what they receive, but their replies are discarded.
                if (i + 1 != outbound_fds_.size()) {
                    continue;
                }
                // Only replies on the newest socket use up the drop count.
                if (replies_to_drop_ > 0) {
                    --replies_to_drop_;
                    continue;
                }
                // With no player address recorded yet, the reply is discarded.
                if (player_address_.size() == sizeof(sockaddr_in)) {
                    ::sendto(inside_fd_, buffer.data(), static_cast<size_t>(got), 0,
                             reinterpret_cast<const sockaddr*>(player_address_.data()), sizeof(sockaddr_in));
                }
            }
        }
    }
}

}  // namespace zeq::relay::testing
