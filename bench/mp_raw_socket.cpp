/*
 * Loopback socket helpers for the plain-socket reference clients. Socket owns one descriptor and
 * closes it when destroyed or replaced by a move. The connect functions and tcp_pair fill a
 * caller's Socket and report a failure through an errno message. write_some and FrameCounter move
 * a stream of 4-byte big-endian length-prefixed frames, as framed_stream builds them, through
 * non-blocking sockets without waiting.
 */
#include "mp_raw_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zeq::bench {
namespace {

// Before each recv the buffer keeps at least this much free space after the buffered bytes, so one
// recv can take up to 64 KiB.
constexpr size_t kReadChunkBytes = 65536;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

bool non_blocking(int fd) { return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0; }

// Reads errno, so it must run before any other call can overwrite it; it always returns false, so
// callers return its result directly.
bool failed(std::string& error, const char* what) {
    error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The descriptor already held is closed first; the self-check keeps a self-move from
        // closing the descriptor it would keep.
        if (fd >= 0) {
            ::close(fd);
        }
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

Socket::~Socket() {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool connect_tcp(uint16_t port, Socket& socket, std::string& error) {
    socket.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    const int on = 1;
    // connect runs while the socket still blocks, so the connection is complete before O_NONBLOCK
    // is set; a descriptor opened before a failure stays in socket.fd for the destructor to close.
    if (socket.fd < 0 || ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(socket.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 || !non_blocking(socket.fd)) {
        return failed(error, "tcp connect");
    }
    return true;
}

bool connect_udp(uint16_t port, Socket& socket, std::string& error) {
    socket.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in address = loopback(port);
    if (socket.fd < 0 || ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        !non_blocking(socket.fd)) {
        return failed(error, "udp connect");
    }
    return true;
}

bool tcp_pair(Socket& writer, Socket& reader, std::string& error) {
    Socket listener;
    listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free port, and getsockname writes the chosen port back into
    // address.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (listener.fd < 0 || ::bind(listener.fd, generic, sizeof address) != 0 || ::listen(listener.fd, 1) != 0 ||
        ::getsockname(listener.fd, generic, &length) != 0) {
        return failed(error, "listen");
    }
    if (!connect_tcp(ntohs(address.sin_port), writer, error)) {
        return false;
    }
    // connect_tcp has already completed the handshake, so the blocking listener has a queued
    // connection to accept.
    reader.fd = ::accept(listener.fd, nullptr, nullptr);
    if (reader.fd < 0 || !non_blocking(reader.fd)) {
        return failed(error, "accept");
    }
    return true;
}

bool write_some(int fd, const std::vector<uint8_t>& data, size_t& offset) {
    while (offset < data.size()) {
        const ssize_t wrote = ::send(fd, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
        if (wrote > 0) {
            offset += static_cast<size_t>(wrote);
            continue;
        }
        // An interrupted send is retried; a full socket buffer ends the call with true and offset
        // where the next call resumes; any other error, or a zero return, gives false.
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        return wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

bool FrameCounter::read(int fd) {
    for (;;) {
        if (buffer.size() - used < kReadChunkBytes) {
            buffer.resize(used + kReadChunkBytes);
        }
        // Reads until the socket is empty; a zero return means the peer closed, which gives false.
        const ssize_t got = ::recv(fd, buffer.data() + used, buffer.size() - used, 0);
        if (got > 0) {
            used += static_cast<size_t>(got);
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
    size_t offset = 0;
    while (used - offset >= 4) {
        const uint8_t* at = buffer.data() + offset;
        // The length is big-endian: bytes 00 00 01 00 give 256. A frame whose body has not fully
        // arrived stays buffered for the next call.
        const size_t length = (size_t{at[0]} << 24) | (size_t{at[1]} << 16) | (size_t{at[2]} << 8) | size_t{at[3]};
        if (used - offset - 4 < length) {
            break;
        }
        if (handler != nullptr) {
            handler->packet_view_received(at + 4, length, 2, 2);
        }
        offset += 4 + length;
        ++frames;
        bytes += length;
    }
    // Moves the leftover partial frame to the front, so used always counts bytes from the start of
    // the buffer.
    std::memmove(buffer.data(), buffer.data() + offset, used - offset);
    used -= offset;
    return true;
}

std::vector<uint8_t> framed_stream(size_t total, size_t frame_bytes) {
    std::vector<uint8_t> stream;
    // One 4-byte header per frame: a total of 10 with frame_bytes 4 gives frames of 4, 4 and 2,
    // and reserves 10 + 3*4 = 22 bytes; frame_bytes must be nonzero.
    stream.reserve(total + (total / frame_bytes + 1) * 4);
    for (size_t done = 0; done < total; done += frame_bytes) {
        const size_t size = std::min(frame_bytes, total - done);
        stream.push_back(static_cast<uint8_t>(size >> 24));
        stream.push_back(static_cast<uint8_t>(size >> 16));
        stream.push_back(static_cast<uint8_t>(size >> 8));
        stream.push_back(static_cast<uint8_t>(size));
        for (size_t i = 0; i < size; ++i) {
            // Each body byte is its stream position times 131, cut to 8 bits, so position 2 holds
            // 262 mod 256 = 6.
            stream.push_back(static_cast<uint8_t>((done + i) * 131));
        }
    }
    return stream;
}

}  // namespace zeq::bench
