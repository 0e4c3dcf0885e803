#pragma once

// A minimal desktop stand-in for transport tests: a Unix stream socket that
// listens at a path and talks raw bytes with one client, so tests control
// exactly what arrives and when.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zeq::test {

class TestSocketServer {
public:
    explicit TestSocketServer(std::string path) : path_(std::move(path)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof(address.sun_path)) {
            return;
        }
        std::memcpy(address.sun_path, path_.data(), path_.size());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0) {
            stop_listening();
        }
    }
    ~TestSocketServer() {
        close_client();
        stop_listening();
        ::unlink(path_.c_str());
    }
    TestSocketServer(const TestSocketServer&) = delete;
    TestSocketServer& operator=(const TestSocketServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    const std::string& path() const { return path_; }
    int client() const { return client_; }

    // Closes the listener but leaves its socket file behind, as a desktop that
    // died would.
    void stop_listening() {
        if (listener_ >= 0) {
            ::close(listener_);
            listener_ = -1;
        }
    }

    // Takes one pending connection, waiting at most `timeout_ms`.
    bool accept(int timeout_ms = 10000) {
        pollfd ready{listener_, POLLIN, 0};
        if (listener_ < 0 || ::poll(&ready, 1, timeout_ms) != 1) {
            return false;
        }
        close_client();
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }

    void close_client() {
        if (client_ >= 0) {
            ::close(client_);
            client_ = -1;
        }
    }

    bool send_bytes(const std::vector<uint8_t>& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads exactly `size` bytes, each piece within `timeout_ms`.
    bool receive_bytes(std::vector<uint8_t>& bytes, size_t size, int timeout_ms = 10000) {
        bytes.assign(size, 0);
        size_t done = 0;
        while (done < size) {
            pollfd ready{client_, POLLIN, 0};
            if (::poll(&ready, 1, timeout_ms) != 1) {
                return false;
            }
            const ssize_t n = ::recv(client_, bytes.data() + done, size - done, 0);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    std::string path_;
    int listener_ = -1;
    int client_ = -1;
};

// The 4-byte little-endian length field of a frame.
inline std::vector<uint8_t> frame_header(uint32_t length) {
    return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

inline std::vector<uint8_t> framed(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes = frame_header(static_cast<uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

}  // namespace zeq::test
