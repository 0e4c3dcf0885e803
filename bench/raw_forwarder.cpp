// zeq-raw-forwarder: the benchmarks' reference for the relay. It forwards
// length-prefixed TCP frames (4-byte big-endian length, then the bytes) and
// UDP datagrams between pairs of clients, with none of the relay's rooms,
// tokens, envelopes or limits: connections are paired in the order they are
// accepted (first with second, third with fourth, ...), datagram senders in
// the order their first datagram arrives. Each wake-up reads what a socket
// has, cuts the whole frames and writes them to the partner with one
// blocking send.
//
//   zeq-raw-forwarder    prints "raw-forwarder: listening tcp=ADDR:PORT udp=ADDR:PORT"
//                        and serves until killed

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

// A connection stops reading once this many bytes have come in during one call, so the poll loop
// gets back to the other sockets. The last recv of up to 65536 bytes can carry the total past it.
constexpr size_t kReadBudgetBytes = 262144;
// A length prefix of zero or above 16 MiB makes forward_frames return false, and the connection is
// closed.
constexpr uint32_t kFrameLimit = 16u << 20;

// Closed connections keep their slot with fd -1, so partner indices and the poll array's positions
// stay valid. input holds bytes read but not yet forwarded; after a successful forward_frames it
// holds at most one partial frame.
struct Connection {
    int fd = -1;
    int partner = -1;  // index into the connection list, -1 until paired
    std::vector<uint8_t> input;
};

// Binds to loopback port 0 so the kernel picks the port, then reads the chosen port back with
// getsockname. On failure it returns -1 and leaves port unchanged.
int open_socket(int type, uint16_t& port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (fd < 0 || ::bind(fd, generic, sizeof address) != 0 || (type == SOCK_STREAM && ::listen(fd, 256) != 0) ||
        ::getsockname(fd, generic, &length) != 0) {
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Loops over partial writes and retries on EINTR. A zero write or an error gives false.
// MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE.
bool send_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::send(fd, data, size, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

// Reads what `from` has and forwards its whole frames; false when it closed.
bool forward_frames(std::vector<Connection>& connections, size_t from) {
    Connection& source = connections[from];
    size_t taken = 0;
    while (taken < kReadBudgetBytes) {
        const size_t used = source.input.size();
        // Grows input by 64 KiB, receives into that tail, then trims it back to the bytes that
        // arrived. A recv of 0 (peer closed) or any error other than EINTR and EAGAIN gives false.
        source.input.resize(used + 65536);
        const ssize_t got = ::recv(source.fd, source.input.data() + used, 65536, MSG_DONTWAIT);
        source.input.resize(used + static_cast<size_t>(got > 0 ? got : 0));
        if (got > 0) {
            taken += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        return false;
    }
    size_t whole = 0;
    // Example: 10 bytes held, and the first prefix says 3. whole becomes 7, the 3 bytes left are
    // fewer than a prefix, and the scan stops. 7 bytes are sent and 3 are kept.
    while (source.input.size() - whole >= 4) {
        const uint8_t* at = source.input.data() + whole;
        const uint32_t length =
            (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
        if (length == 0 || length > kFrameLimit) {
            return false;
        }
        if (source.input.size() - whole - 4 < length) {
            break;
        }
        whole += 4 + length;
    }
    // All whole frames go out in one blocking write, prefixes included. Without a partner, the
    // erase below discards them.
    if (whole > 0 && source.partner >= 0 &&
        !send_all(connections[static_cast<size_t>(source.partner)].fd, source.input.data(), whole)) {
        return false;
    }
    source.input.erase(source.input.begin(), source.input.begin() + static_cast<std::ptrdiff_t>(whole));
    return true;
}

using Address = std::vector<uint8_t>;

// The map key is every byte of the sockaddr_in, port and padding included.
Address address_bytes(const sockaddr_in& address) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
    return Address(bytes, bytes + sizeof address);
}

}  // namespace

int main() {
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    const int listener = open_socket(SOCK_STREAM, tcp_port);
    const int udp = open_socket(SOCK_DGRAM, udp_port);
    if (listener < 0 || udp < 0) {
        std::fprintf(stderr, "raw-forwarder: cannot bind: %s\n", std::strerror(errno));
        return 1;
    }
    // The 4 MiB receive buffer request is not checked.
    const int buffer_bytes = 4 << 20;
    ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    std::printf("raw-forwarder: listening tcp=127.0.0.1:%u udp=127.0.0.1:%u\n", tcp_port, udp_port);
    std::fflush(stdout);

    std::vector<Connection> connections;
    std::map<Address, sockaddr_in> udp_partner;
    std::vector<sockaddr_in> udp_waiting;  // a sender whose partner has not spoken yet
    std::vector<uint8_t> datagram(65536);
    std::vector<pollfd> watched;
    for (;;) {
        // Rebuilt on each wake-up: slot 0 is the listener, slot 1 is UDP, and connection i is at
        // i+2. Dead connections get events 0, so poll reports nothing for them.
        watched.assign({{listener, POLLIN, 0}, {udp, POLLIN, 0}});
        for (const Connection& connection : connections) {
            watched.push_back({connection.fd, static_cast<short>(connection.fd >= 0 ? POLLIN : 0), 0});
        }
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        // Only one accept per wake-up; other pending connections show up on later polls.
        if ((watched[0].revents & POLLIN) != 0) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                Connection connection;
                connection.fd = fd;
                const size_t index = connections.size();
                // Pairs each odd index with the one before it (1 with 0, 3 with 2). Indices count
                // every accept ever made, closed ones included.
                if (index % 2 == 1) {
                    connection.partner = static_cast<int>(index - 1);
                    connections[index - 1].partner = static_cast<int>(index);
                }
                connections.push_back(std::move(connection));
            }
        }
        if ((watched[1].revents & POLLIN) != 0) {
            // Up to 256 datagrams per wake-up; any recvfrom error, EAGAIN included, ends the
            // batch.
            for (int i = 0; i < 256; ++i) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t got = ::recvfrom(udp, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                               reinterpret_cast<sockaddr*>(&from), &length);
                if (got < 0) {
                    break;
                }
                const Address key = address_bytes(from);
                auto partner = udp_partner.find(key);
                // The first unknown sender gets a placeholder partner with sin_family 0, so its
                // datagrams are dropped until a second unknown sender arrives and both entries are
                // filled in.
                if (partner == udp_partner.end()) {
                    if (udp_waiting.empty()) {
                        udp_waiting.push_back(from);
                        udp_partner.emplace(key, sockaddr_in{});
                        continue;
                    }
                    const sockaddr_in first = udp_waiting.back();
                    udp_waiting.pop_back();
                    udp_partner[address_bytes(first)] = from;
                    partner = udp_partner.emplace(key, first).first;
                }
                // The sendto result is ignored, so a datagram that cannot be sent is lost.
                if (partner->second.sin_family == AF_INET) {
                    ::sendto(udp, datagram.data(), static_cast<size_t>(got), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&partner->second), sizeof partner->second);
                }
            }
        }
        // POLLHUP and POLLERR also go through forward_frames, whose recv then returns 0 or an
        // error, so the connection gets closed.
        for (size_t index = 0; index < connections.size(); ++index) {
            const short events = watched[index + 2].revents;
            if (connections[index].fd >= 0 && (events & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                !forward_frames(connections, index)) {
                ::close(connections[index].fd);
                // The slot is kept so that the indices stay aligned.
                connections[index].fd = -1;
                connections[index].input.clear();
            }
        }
    }
}
